# Sourced by the arm64 tests: `require_build <arm64 build dir>` returns when
# that directory holds an arm64 build and qemu-user can run it; otherwise it
# says why and exits 77, which CTest counts as skipped. make test cross-builds
# build/arm64 first (scripts/build-arm64-for-tests); where the cross
# toolchain could not be installed, build/arm64/SKIPPED says why.

require_build() {
  local build=$1
  if [ -f "$build/SKIPPED" ]; then
    echo "skipped: $(cat "$build/SKIPPED")"
    exit 77
  fi
  if [ ! -x "$build/src/quillmark" ]; then
    echo "skipped: no arm64 build in $build (make test or make deb ARCH=arm64 makes one)"
    exit 77
  fi
  if ! command -v qemu-aarch64-static >/dev/null; then
    echo "skipped: qemu-aarch64-static is not installed (scripts/install-deps arm64)"
    exit 77
  fi
  case $(file -b "$build/src/quillmark") in
    *"ARM aarch64"*) ;;
    *)
      echo "$build/src/quillmark is not an arm64 program: $(file -b "$build/src/quillmark")" >&2
      exit 1
      ;;
  esac
}
