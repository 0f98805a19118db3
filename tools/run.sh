#!/usr/bin/env bash
# Builds everything and runs the main program. Until the task manager exists,
# the main program is the engine's benchmark suite.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
exec build/bench/quill_bench "$@"
