#!/usr/bin/env bash
# Builds Tasklore and starts it. Arguments go to the program. It needs a
# display (a desktop session); without one it says so and ends with 1.
# The benchmarks have a command of their own: tools/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/configure.sh
cmake --build build --target tasklore
exec build/app/tasklore "$@"
