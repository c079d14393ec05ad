#!/usr/bin/env bash
# Configures and builds everything (library, module, tests, benchmarks, examples) in build/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QIVO_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j"$(nproc)"
