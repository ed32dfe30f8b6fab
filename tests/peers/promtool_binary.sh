#!/usr/bin/env bash
# Starts the built service with every collector on a spare port and feeds its
# /metrics to `promtool check metrics` (status 3 = lint notes only, accepted).
set -uo pipefail
binary=$1
port=${PORT:-19123}
dir=$(mktemp -d /tmp/quillmark-promtool-XXXXXX)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
printf 'port: %s\naddress: 127.0.0.1\nlog:\n  log_path: %s/q.log\n' "$port" "$dir" > "$dir/config.yaml"
"$binary" -c "$dir/config.yaml" > "$dir/stdout" 2> "$dir/stderr" &
pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/healthz" > /dev/null && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/metrics" > "$dir/metrics" || { echo "no metrics" >&2; exit 1; }
for family in node_interrupts_total node_softirqs_functions_total node_processes_threads; do
  grep -q "^$family" "$dir/metrics" || { echo "missing $family" >&2; exit 1; }
done
out=$(promtool check metrics < "$dir/metrics" 2>&1)
rc=$?
echo "$out"
if [ "$rc" -ne 0 ] && [ "$rc" -ne 3 ]; then exit 1; fi
if grep -q 'error while linting' <<<"$out"; then exit 1; fi
exit 0
