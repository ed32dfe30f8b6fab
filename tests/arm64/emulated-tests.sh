#!/usr/bin/env bash
# The end-to-end tests, and one secure-endpoint test (client certificates
# under every policy, through the arm64 TLS module), against the arm64
# build's program under qemu-user; the end-to-end tests then also compare
# what it reads of this host's /proc with this build's program.
#
#   tests/arm64/emulated-tests.sh <arm64 build dir> <e2e_test> <secure_endpoint_test>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=require-build.sh
source "$here/require-build.sh"
require_build "$1"

export QUILLMARK_ARM64_PROGRAM=$1/src/quillmark
export QUILLMARK_PROGRAM=$here/run-emulated
status=0
"$2" || status=1
"$3" --gtest_filter=SecureEndpointTest.EveryClientAuthTypeAgainstEveryClient || status=1
exit $status
