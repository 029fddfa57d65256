#!/usr/bin/env bash
# Sets the machine up and builds everything (plug-ins, standalone, tools, tests, benchmarks).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORGAN_BUILD_DIR:-$root/build/release}"

bash "$root/tools/setup.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"
