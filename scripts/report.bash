# Shared by the scripts that measure the agent and write a report into docs/
# (scripts/reliability, bench/report); sourced, not run. The sourcing script
# sets started_at (its $SECONDS at the start) and tmp (its temporary
# directory, where the sections gather in $report until they are put
# together), and reads results and failed.
# shellcheck shell=bash
# The variables this file shares are set or read by the sourcing script.
# shellcheck disable=SC2034,SC2154

declare -a results=() # "what|PASS or FAIL|outcome"
failed=0
report=${tmp:?}/report.md
: >"$report"

log() { printf '[%4ds] %s\n' "$((SECONDS - started_at))" "$*" >&2; }

# record <what> <ok: 0 or 1> <outcome>
record() {
  local verdict=PASS
  if [[ $2 != 1 ]]; then
    verdict=FAIL
    failed=1
  fi
  results+=("$1|$verdict|$3")
  log "$verdict $1: $3"
}

section() { printf '\n## %s\n' "$1" >>"$report"; }
# A paragraph; the blank line before it also ends a table above.
para() { printf '\n%s\n\n' "$*" >>"$report"; }
row() {
  local out='|' c
  for c in "$@"; do out+=" $c |"; done
  printf '%s\n' "$out" >>"$report"
}
table() {
  row "$@"
  local cells=() c
  for c in "$@"; do cells+=(---); done
  row "${cells[@]}"
}

# The error metric of a collector in a scraped body: its value, or 0.
errors_of() {
  awk -v m="node_$1_collect_errors_total" '$1 == m {v = $2} END {print v + 0}' "$2"
}

# How many of the results passed.
passed_count() {
  local r n=0
  for r in "${results[@]}"; do [[ $r == *"|PASS|"* ]] && n=$((n + 1)); done
  echo "$n"
}

# report_head <title> <command> <what it does> [<fact> <value>]...: the top
# of a report, on stdout: what writes it and how to run that again, then a
# table of the run's facts, the given ones after those of every report.
report_head() {
  local commit
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD -- 2>/dev/null || commit="$commit (with uncommitted changes)"
  echo "# $1"
  echo
  echo "Written by \`$2\`; do not edit by hand. To regenerate, as root:"
  echo
  echo "    $2"
  echo
  echo "$3"
  echo
  echo "| | |"
  echo "| --- | --- |"
  echo "| date | $(date -u '+%Y-%m-%d %H:%M UTC') |"
  echo "| commit | $commit |"
  echo "| machine | $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(sed -n 's/^model name\t: //p' /proc/cpuinfo | head -1) |"
  echo "| kernel | $(uname -sr) |"
  shift 3
  while (($# >= 2)); do
    echo "| $1 | $2 |"
    shift 2
  done
}
