#!/usr/bin/env bash
# Configures the build tree "build" the way tools/test.sh, tools/run.sh and
# tools/bench.sh share it: Ninja, RelWithDebInfo with line tables only
# (-g1; full debug information makes the build about a third slower and
# neither the tests nor the program need it; a debugger session wants a
# build tree of its own with -g). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@"
