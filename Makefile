# The two set-up commands of the README:
#   make run   builds the service and runs it with its built-in defaults
#   make test  builds everything with warnings as errors and runs every test
.PHONY: deps run test build-release build-test test-plain test-asan test-tsan test-fuzz bench readme deb

JOBS ?= $(shell nproc)

deps:
	scripts/install-deps

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build-release
	./build/release/src/quillmark

# The Debian package of the release build: build/release/quillmark_*.deb.
deb: build-release
	cmake --build build/release --target quillmark_deb

build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_WERROR=ON -DQUILLMARK_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS)

# Every test, then every test again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer,
# then a short run of every fuzzer (scripts/fuzz 600 runs them longer).
test: test-plain test-asan test-tsan test-fuzz

test-plain: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS) -LE Benchmark

test-asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_WERROR=ON -DQUILLMARK_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS) -LE Benchmark

test-tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_WERROR=ON -DQUILLMARK_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L Concurrency

test-fuzz: deps
	scripts/fuzz 10

# Benchmarks (not part of the test run): an optimised build, then each
# benchmark once.
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_BUILD_TESTS=ON -DQUILLMARK_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	ctest --test-dir build/bench --output-on-failure -L Benchmark -V

# Rewrites the README's table of metric families from the collectors.
readme: build-test
	build/test/tools/metric_families --write README.md
