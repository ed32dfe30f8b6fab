#!/usr/bin/env bash
# promtool's syntax and expression check of every rule file in this folder,
# then the unit tests under tests/. promtool check rules stops at the first
# file it cannot read, so each file goes on its own and every failure shows.
set -euo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
cd "$dir"
status=0
for rules in *.rules.yml *.alerts.yml; do
  promtool check rules "$rules" || status=1
done
promtool test rules tests/*.test.yml || status=1
exit "$status"
