#!/usr/bin/env bash
# Starts the built service with every collector on a spare port and feeds its
# /metrics to `promtool check metrics` (status 3 = lint notes only, accepted);
# then again with self_metrics on, which must add no lint note.
set -uo pipefail
binary=$1
port=${PORT:-19123}
dir=$(mktemp -d /tmp/quillmark-promtool-XXXXXX)
pid=
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT

# lint <extra config line> <families...>: the lint notes of one scrape.
lint() {
  local extra=$1
  shift
  printf 'port: %s\naddress: 127.0.0.1\nlog:\n  log_path: %s/q.log\n%s\n' \
    "$port" "$dir" "$extra" > "$dir/config.yaml"
  "$binary" -c "$dir/config.yaml" > "$dir/stdout" 2> "$dir/stderr" &
  pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/healthz" > /dev/null && break
    sleep 0.1
  done
  curl -sf "http://127.0.0.1:$port/metrics" > "$dir/metrics" || { echo "no metrics" >&2; exit 1; }
  kill "$pid"
  wait "$pid"
  for family in "$@"; do
    grep -q "^$family" "$dir/metrics" || { echo "missing $family" >&2; exit 1; }
  done
  out=$(promtool check metrics < "$dir/metrics" 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 3 ]; then echo "$out"; exit 1; fi
  if grep -q 'error while linting' <<<"$out"; then echo "$out"; exit 1; fi
  sort <<<"$out"
}

plain=$(lint "" node_interrupts_total node_softirqs_functions_total \
  node_processes_threads) || exit 1
echo "$plain"
self=$(lint "self_metrics: true" node_processes_threads \
  process_cpu_seconds_total process_open_fds process_max_fds \
  process_virtual_memory_bytes process_resident_memory_bytes \
  process_start_time_seconds quillmark_build_info \
  quillmark_collector_duration_seconds quillmark_collector_success) || exit 1
if [ "$self" != "$plain" ]; then
  echo "self_metrics adds lint notes:" >&2
  diff <(echo "$plain") <(echo "$self") >&2
  exit 1
fi
exit 0
