#!/usr/bin/env bash
# Sets up the machine, builds, and runs every native and Python test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export QIVO_BUILD_DIR=${QIVO_BUILD_DIR:-$here/build}
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
ctest --test-dir "$QIVO_BUILD_DIR" --output-on-failure -j"$(nproc)"
cd "$here" && python3 -m pytest -q
