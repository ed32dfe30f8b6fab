#!/usr/bin/env bash
# The end-to-end tests, and one secure-endpoint test (client certificates
# under every policy, through Debian 13's TLS module and OpenSSL), against
# the Debian 13 build's program run in the Debian 13 root; the end-to-end
# tests then also compare what it reads of this host's /proc with this
# build's program.
#
#   tests/deb13/end-to-end.sh <Debian 13 build dir> <Debian 13 root> <e2e_test> <secure_endpoint_test>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -f "$1/SKIPPED" ]; then
  echo "skipped: $(cat "$1/SKIPPED")"
  exit 77
fi
if [ ! -x "$1/src/quillmark" ] || [ ! -x "$2/usr/bin/apt-get" ]; then
  echo "skipped: no Debian 13 build in $1 and root in $2 (make deb DEBIAN=13 makes both)"
  exit 77
fi

QUILLMARK_DEB13_PROGRAM=$(readlink -f "$1/src/quillmark")
QUILLMARK_DEB13_ROOT=$(readlink -f "$2")
export QUILLMARK_DEB13_PROGRAM QUILLMARK_DEB13_ROOT
export QUILLMARK_PROGRAM=$here/run-in-root
status=0
"$3" || status=1
"$4" --gtest_filter=SecureEndpointTest.EveryClientAuthTypeAgainstEveryClient || status=1
exit $status
