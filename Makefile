# The two set-up commands of the README:
#   make run   builds the service and runs it with its built-in defaults
#   make test  builds everything with warnings as errors and runs every test
# `make help` lists the rest; plain `make` builds the service.
.PHONY: build help deps deps-test run test build-release build-test test-plain \
	ctest-plain \
	test-asan test-tsan test-fuzz bench readme deb deb-native deb-arm64 \
	deb-deb13-native deb-deb13-arm64 \
	arm64-for-tests deb13-for-tests build-arm64 image image-native image-arm64

JOBS ?= $(shell nproc)
# Arguments for the service: make run ARGS="--config my.yaml"
ARGS ?=
# The Debian architecture make deb packages for: the build machine's, or
# arm64, cross-built with Debian's toolchain (make deb ARCH=arm64).
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH ?= $(NATIVE_ARCH)
# The Debian release make deb packages for: the build machine's own (12), or
# 13, built in a Debian 13 root (scripts/debian-root) with its compiler and
# libraries (make deb DEBIAN=13, with ARCH=arm64 cross-built there).
DEBIAN ?=
DEB13_ROOT := build/roots/trixie
IN_DEB13 := scripts/debian-root run $(DEB13_ROOT)

build: build-release

help:
	@echo "make            build the service: build/release/src/quillmark"
	@echo "make run        build it and run it in the foreground (ARGS=\"--config my.yaml\" passes arguments)"
	@echo "make deb        the Debian package: build/release/quillmark_*.deb"
	@echo "                (ARCH=arm64: cross-built, build/arm64/quillmark_*_arm64.deb)"
	@echo "                (DEBIAN=13: built in a Debian 13 root made under build/roots,"
	@echo "                build/deb13/quillmark_*~deb13_amd64.deb; with ARCH=arm64,"
	@echo "                build/deb13-arm64/quillmark_*~deb13_arm64.deb)"
	@echo "make image      the container image, from that package and Debian's libraries:"
	@echo "                build/image/quillmark_*.oci.tar (needs root, installs podman)"
	@echo "                (ARCH=arm64: from the arm64 package, build/image-arm64/)"
	@echo "make test       build everything with warnings as errors and run every test"
	@echo "                (plain with the arm64 build under qemu-user and Debian 13's build in"
	@echo "                its root, AddressSanitizer+UBSan, ThreadSanitizer, fuzzers), then a"
	@echo "                table of each phase's minutes; needs root"
	@echo "make bench      the benchmarks once (bench/report writes docs/performance.md)"
	@echo "make readme     rewrite the README's table of metric families"
	@echo "Building installs compilers and libraries only; the tests also install"
	@echo "the peers they run (systemd, dbus, runit, supervisord, Prometheus)."

# Compilers and libraries (scripts/install-deps); the tests' peers and tools
# on top (scripts/install-deps test).
deps:
	scripts/install-deps

deps-test:
	scripts/install-deps test

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build-release
	./build/release/src/quillmark $(ARGS)

# The Debian package of the release build: build/release/quillmark_*.deb, or
# with ARCH=arm64 the cross-built one, build/arm64/quillmark_*_arm64.deb.
deb: deb-$(if $(DEBIAN),deb$(DEBIAN)-)$(if $(filter $(ARCH),$(NATIVE_ARCH)),native,$(ARCH))

deb-native: build-release
	cmake --build build/release --target quillmark_deb

deb-arm64: build-arm64
	cmake --build build/arm64 --target quillmark_deb

# Debian 13's packages, built with warnings as errors inside its root:
# build/deb13/quillmark_*~deb13_amd64.deb and
# build/deb13-arm64/quillmark_*~deb13_arm64.deb.
# $(call deb13,<build dir>,<install-deps purpose>,<more cmake arguments>)
deb13 = scripts/debian-root make trixie $(2) >/dev/null && \
	$(IN_DEB13) cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_BUILD_TESTS=OFF -DQUILLMARK_WERROR=ON $(3) && \
	$(IN_DEB13) cmake --build $(1) -j $(JOBS) --target all quillmark_deb

deb-deb13-native:
	$(call deb13,build/deb13)

deb-deb13-arm64:
	$(call deb13,build/deb13-arm64,arm64,-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)

build-arm64:
	scripts/install-deps arm64
	cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_BUILD_TESTS=OFF
	cmake --build build/arm64 -j $(JOBS)

# The container image (deploy/image/build): the package's agent and only the
# Debian libraries it loads, in podman's storage below build/image and as an
# OCI archive there. Not part of `make run`'s set-up: it brings its own tools.
image: image-$(if $(filter $(ARCH),$(NATIVE_ARCH)),native,$(ARCH))

image-native: deb-native
	scripts/install-deps image
	deploy/image/build

# The arm64 image, in build/image-arm64, from the cross-built package; its
# loader lists the libraries under qemu-user.
image-arm64: deb-arm64
	scripts/install-deps image
	deploy/image/build build/arm64/quillmark_*_arm64.deb build/image-arm64

# The arm64 build and package the tests check under qemu-user (tests/arm64),
# made before the test build, whose libraries installing the arm64 ones may
# update. Where the cross toolchain cannot be installed, build/arm64/SKIPPED
# says why and those tests are skipped, saying it; a build that fails fails.
arm64-for-tests:
	@mkdir -p build/arm64 && rm -f build/arm64/SKIPPED
	@if scripts/install-deps arm64 >build/arm64/install-deps.log 2>&1; then \
	  $(MAKE) --no-print-directory deb-arm64; \
	else \
	  echo "the arm64 cross toolchain could not be installed: $$(tail -n 1 build/arm64/install-deps.log)" | tee build/arm64/SKIPPED; \
	fi

# Debian 13's packages, amd64 and arm64, and the root they are built in,
# which tests/deb13 runs Debian 13's program and checks in. Where the root
# cannot be made (the archive out of reach, say), build/deb13/SKIPPED says
# why and those tests are skipped, saying it; a build that fails fails.
deb13-for-tests: deps-test
	@mkdir -p build/deb13 build/deb13-arm64 && rm -f build/deb13/SKIPPED build/deb13-arm64/SKIPPED
	@if scripts/debian-root make trixie peers arm64 >build/deb13/root.log 2>&1; then \
	  $(MAKE) --no-print-directory deb-deb13-native deb-deb13-arm64; \
	else \
	  echo "the Debian 13 root could not be made: $$(tail -n 1 build/deb13/root.log)" | tee build/deb13/SKIPPED build/deb13-arm64/SKIPPED; \
	fi

build-test: deps-test
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_WERROR=ON -DQUILLMARK_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS)

# Every test (with the arm64 build's under qemu-user and Debian 13's in its
# root), then every test again under AddressSanitizer and
# UndefinedBehaviorSanitizer with char unsigned (as on arm64), then the
# concurrency tests under ThreadSanitizer, then a short run of every fuzzer
# (scripts/fuzz 600 runs them longer).
# It ends with a table of the minutes each phase took, also when one fails.
TEST_PHASES := arm64-for-tests deb13-for-tests build-test ctest-plain \
	test-asan test-tsan test-fuzz
test:
	@mkdir -p build && : >build/test-phases
	@status=0; for phase in $(TEST_PHASES); do \
	  started=$$(date +%s); \
	  $(MAKE) --no-print-directory $$phase || status=$$?; \
	  echo "$$phase $$(($$(date +%s) - started))" >>build/test-phases; \
	  [ $$status -eq 0 ] || break; \
	done; \
	awk 'BEGIN {print "\n| phase | minutes |\n| --- | --- |"} \
	     {printf "| %s | %.1f |\n", $$1, $$2 / 60; total += $$2} \
	     END {printf "| all | %.1f |\n", total / 60}' build/test-phases; \
	exit $$status

test-plain: arm64-for-tests deb13-for-tests build-test
	$(MAKE) --no-print-directory ctest-plain

ctest-plain:
	ctest --test-dir build/test --output-on-failure -j $(JOBS) -LE Benchmark

test-asan: deps-test
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_WERROR=ON -DQUILLMARK_SANITIZE=address,undefined -DQUILLMARK_UNSIGNED_CHAR=ON
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS) -LE Benchmark

test-tsan: deps-test
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_WERROR=ON -DQUILLMARK_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L Concurrency

test-fuzz: deps-test
	scripts/fuzz 10

# Benchmarks (not part of the test run): an optimised build, then each
# benchmark once.
bench: deps-test
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_BUILD_TESTS=ON -DQUILLMARK_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	ctest --test-dir build/bench --output-on-failure -L Benchmark -V

# Rewrites the README's table of metric families from the collectors.
readme: build-test
	build/test/tools/metric_families --write README.md
