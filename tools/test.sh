#!/usr/bin/env bash
# Builds everything and runs the default test set (everything but the
# "slow", "fuzz", "slt" and "differential" labels). Extra arguments go to
# ctest, e.g. -L slow.
# The "gui" tests are in the default set: CTest starts each of them under a
# private Xvfb server through xvfb-run (tests/CMakeLists.txt,
# quill_gui_test), so no display is needed; their screenshots land in
# build/screenshots. Only the GUI tests: tools/test.sh -L gui.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/configure.sh
cmake --build build
jobs=$(nproc)
if [ "$#" -eq 0 ]; then
  set -- -LE 'slow|fuzz|slt|differential'
fi
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
