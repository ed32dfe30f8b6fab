# The two set-up commands of the README:
#   make run   builds the service and runs it with its built-in defaults
#   make test  builds everything with warnings as errors and runs every test
.PHONY: deps run test build-release build-test bench

JOBS ?= $(shell nproc)

deps:
	scripts/install-deps

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build-release
	./build/release/src/quillmark

build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_WERROR=ON -DQUILLMARK_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS) -LE Benchmark

# Benchmarks (not part of the test run): an optimised build, then each
# benchmark once.
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_BUILD_TESTS=ON -DQUILLMARK_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	ctest --test-dir build/bench --output-on-failure -L Benchmark -V
