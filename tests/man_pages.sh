#!/usr/bin/env bash
# Renders each manual page given with man at 80 columns: any warning of man
# or groff (on standard error) fails.
set -uo pipefail
status=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    status=1
  fi
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME" ||
    { echo "$page: no NAME section rendered" >&2; status=1; }
done
exit $status
