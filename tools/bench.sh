#!/usr/bin/env bash
# Builds the benchmarks and runs build/bench/quill_bench; its arguments (Google
# Benchmark's flags and the comparison's own) are passed on. Without
# arguments every benchmark runs.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target quill_bench
exec build/bench/quill_bench "$@"
