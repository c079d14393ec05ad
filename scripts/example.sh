#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main example.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export QIVO_BUILD_DIR=${QIVO_BUILD_DIR:-$here/build}
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
PYTHONPATH="$QIVO_BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" python3 "$here/examples/evaluate_on_arrays.py"
