#!/usr/bin/env bash
# The arm64 container image, built from the arm64 package as the native one
# is (deploy/image/build): its architecture is arm64, and its own file
# system runs the agent. No container runtime here runs arm64 code, so the
# image's root, with qemu-user's static emulator copied in, becomes the root
# of the agent's process (chroot, as the image's user 65534), with this
# host's /proc and /dev mounted over its empty mount points as a runtime
# does: only the image's loader, libraries and configuration are there to
# load. It answers /healthz and /metrics with the /proc collectors' families.
#
#   tests/arm64/image-test.sh <arm64 build dir> <work dir>
#
# Skips (77) without root or podman, and as the other arm64 tests do.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=require-build.sh
source "$here/require-build.sh"
require_build "$1"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
command -v podman >/dev/null || { echo "skipped: needs podman (scripts/install-deps image)"; exit 77; }

shopt -s nullglob
debs=("$1"/quillmark_*_arm64.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one $1/quillmark_*_arm64.deb" >&2; exit 1; }
work=$(readlink -m "$2")
"$here/../../deploy/image/build" "${debs[0]}" "$work"

export CONTAINERS_CONF=$here/../../deploy/image/containers.conf
export CONTAINERS_STORAGE_CONF=$work/containers/storage.conf
version=$(dpkg-deb -f "${debs[0]}" Version)
arch=$(podman image inspect --format '{{.Os}}/{{.Architecture}}' "localhost/quillmark:${version%%~*}")
[ "$arch" = linux/arm64 ] || { echo "the image is for $arch" >&2; exit 1; }
echo "image: $arch"

root=$work/run-root
rm -rf "$root"
cp -a "$work/rootfs" "$root"
install -m 0755 "$(command -v qemu-aarch64-static)" "$root/qemu-aarch64-static"

# In namespaces of its own (mounts, and a network with only loopback, so
# port 9123 is free): the agent in the background, then the requests.
unshare --mount --net --fork bash -euo pipefail -c '
  root=$1
  ip link set lo up
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  chroot --userspec=65534:65534 "$root" /qemu-aarch64-static /usr/bin/quillmark \
    >"$root/../agent.out" 2>"$root/../agent.err" &
  agent=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null http://127.0.0.1:9123/healthz && break
    sleep 0.2
  done
  status=0
  curl -sf http://127.0.0.1:9123/healthz || status=1
  echo
  metrics=$(curl -sf http://127.0.0.1:9123/metrics) || status=1
  for family in node_processes_threads node_interrupts_total \
                node_softirqs_functions_total quillmark_build_info; do
    if grep -q "^$family[{ ]" <<<"$metrics"; then
      echo "$family: $(grep -c "^$family[{ ]" <<<"$metrics") samples"
    else
      echo "no $family in /metrics" >&2
      status=1
    fi
  done
  kill -TERM "$agent"
  wait "$agent" || { echo "the agent exited $?" >&2; status=1; }
  exit $status
' _ "$root" || { echo "--- its standard error:"; cat "$work/agent.err"; exit 1; }
