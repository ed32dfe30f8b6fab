#!/usr/bin/env bash
# The Debian 13 package: Debian 13's lintian finds no error and no warning,
# its version names the release (~deb13), and apt in the Debian 13 root
# finds every package it depends on there (where the Debian 12 package's
# libfmt9, libre2-9 and libyaml-cpp0.7 are not to be had).
#
#   tests/deb13/package-test.sh <Debian 13 build dir> <Debian 13 root>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -f "$1/SKIPPED" ]; then
  echo "skipped: $(cat "$1/SKIPPED")"
  exit 77
fi
shopt -s nullglob
debs=("$1"/quillmark_*~deb13_*.deb)
if [ ${#debs[@]} -eq 0 ] || [ ! -x "$2/usr/bin/apt-get" ]; then
  echo "skipped: no Debian 13 package in $1 and root in $2 (make deb DEBIAN=13 makes both)"
  exit 77
fi
[ ${#debs[@]} -eq 1 ] || { echo "expected one $1/quillmark_*~deb13_*.deb" >&2; exit 1; }
deb=$(readlink -f "${debs[0]}")
in_root=("$here/../../scripts/debian-root" run "$2")

"${in_root[@]}" lintian --fail-on error,warning --tag-display-limit 0 "$deb"
version=$(dpkg-deb -f "$deb" Version)
[[ $version == *~deb13 ]] || { echo "Version: $version" >&2; exit 1; }
echo "Version: $version"
# apt resolves the dependencies as an install on a Debian 13 host would,
# from the root's packages (no download): all are there, or it refuses.
"${in_root[@]}" apt-get install --simulate --quiet --no-download "$deb"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
