#!/usr/bin/env bash
# Builds the native tests with the address and undefined-behaviour sanitizers in
# build-sanitize/ and runs them. Not part of the default test run: it is several times
# slower. Extra arguments go to ctest (e.g. -R code_compression).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QIVO_SANITIZE_BUILD_DIR:-$here/build-sanitize}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIVO_SANITIZE=ON -DQIVO_BUILD_BENCHMARKS=OFF \
      -DQIVO_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j"${QIVO_JOBS:-$(nproc)}"
# Tests that exhaust memory on purpose need failed allocations to return null rather
# than end the process.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"${QIVO_JOBS:-$(nproc)}" "$@"
