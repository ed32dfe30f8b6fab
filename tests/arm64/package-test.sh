#!/usr/bin/env bash
# The arm64 package: Debian's checker finds no error and no warning, its
# architecture is arm64, and each package it depends on for a shared library
# is one whose arm64 build is installed here and holds a library the arm64
# program or its TLS module loads (dpkg-shlibdeps read the arm64 libraries,
# not this host's own). Run in a release's root, it checks that release's
# package against that release's libraries.
#
#   tests/arm64/package-test.sh <arm64 build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=require-build.sh
source "$here/require-build.sh"
require_build "$1"

shopt -s nullglob
debs=("$1"/quillmark_*_arm64.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one $1/quillmark_*_arm64.deb" >&2; exit 1; }
deb=${debs[0]}

lintian --fail-on error,warning --tag-display-limit 0 "$deb"

arch=$(dpkg-deb -f "$deb" Architecture)
[ "$arch" = arm64 ] || { echo "Architecture: $arch" >&2; exit 1; }
echo "Architecture: $arch"

# The libraries the program and the module name (NEEDED), where the arm64
# loader finds them, by package: those the dependencies must name.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
mapfile -t libs < <(for p in usr/bin/quillmark usr/lib/quillmark/quillmark-tls.so; do
  needed=$(readelf -d "$work/$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  qemu-aarch64-static /lib/ld-linux-aarch64.so.1 --list "$work/$p" |
    awk -v needed="$needed" 'BEGIN {split(needed, n, "\n"); for (i in n) want[n[i]] = 1}
                             $2 == "=>" && ($1 in want) {print $3}'
done | sort -u)
[ ${#libs[@]} -gt 0 ] || { echo "the arm64 loader found no library" >&2; exit 1; }
declare -A owners=()
while IFS= read -r line; do
  owner=${line%%: *}
  [[ $owner == *:arm64 ]] || { echo "not an arm64 package: $line" >&2; exit 1; }
  owners[${owner%:arm64}]=1
done < <(for lib in "${libs[@]}"; do dpkg -S "$lib" 2>/dev/null || dpkg -S "/usr${lib#/usr}"; done)

echo "Libraries it names come from: ${!owners[*]}"
status=0
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
declare -A named=()
while read -r name _; do
  [ -n "$name" ] && named[$name]=1
done < <(tr ',|' '\n\n' <<<"$depends")
# A package may be named by a virtual package it provides, as Debian 13's
# libre2-11 is by libre2-11-absl20240722 (the abseil build it was made with).
provided_is_named() {
  local name
  while read -r name _; do
    [ -n "$name" ] && [ -n "${named[$name]:-}" ] && return 0
  done < <(dpkg-query -W -f='${Provides}\n' "$1:arm64" | tr ',' '\n')
  return 1
}
for owner in "${!owners[@]}"; do
  if [ -z "${named[$owner]:-}" ] && ! provided_is_named "$owner"; then
    echo "Depends does not name $owner, which holds a library it loads" >&2
    status=1
  fi
done
exit $status
