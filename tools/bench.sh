#!/usr/bin/env bash
# Builds the benchmarks and runs build/bench/quill_bench; its arguments (Google
# Benchmark's flags and the comparison's own) are passed on. Without
# arguments every benchmark runs.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/configure.sh
cmake --build build --target quill_bench
exec build/bench/quill_bench "$@"
