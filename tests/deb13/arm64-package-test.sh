#!/usr/bin/env bash
# The Debian 13 arm64 package, checked as the Debian 12 one is
# (tests/arm64/package-test.sh: lintian finds no error and no warning, its
# architecture is arm64, Depends names every package whose library it loads),
# inside the Debian 13 root: with that release's lintian and arm64 libraries.
#
#   tests/deb13/arm64-package-test.sh <Debian 13 arm64 build dir> <Debian 13 root>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$2/usr/bin/apt-get" ]; then
  echo "skipped: no Debian 13 root in $2 (make deb DEBIAN=13 ARCH=arm64 makes it)"
  exit 77
fi
exec "$here/../../scripts/debian-root" run "$2" \
  "$here/../arm64/package-test.sh" "$(readlink -m "$1")"
