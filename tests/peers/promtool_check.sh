#!/usr/bin/env bash
# Feeds the sample exposition to `promtool check metrics`. Exit status 3
# means lint notes only (accepted); 1 means promtool could not parse it.
set -uo pipefail
out=$("$1" | promtool check metrics 2>&1)
rc=$?
echo "$out"
if [ "$rc" -ne 0 ] && [ "$rc" -ne 3 ]; then
  echo "promtool failed with status $rc" >&2
  exit 1
fi
if grep -q 'error while linting' <<<"$out"; then exit 1; fi
exit 0
