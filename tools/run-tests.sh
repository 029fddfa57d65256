#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: unit, fuzz-corpus replay, page tests in
# Chromium, and the tests that need a display and an audio server, each of which brings its
# own (Xvfb, a JACK dummy server under its own name), so they run two at a time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORGAN_BUILD_DIR:-$root/build/release}"
mkdir -p "$root/build"

bash "$root/tools/build.sh"

if [ -f "$root/package.json" ]; then
    (cd "$root" && { npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund; })
fi

cd "$build"
# Two at a time: the machine's two cores, and the tests that measure CPU run alone anyway.
# A later -j in the arguments wins.
xvfb-run -a -s "-screen 0 1920x1200x24" ctest --output-on-failure --timeout 900 -j2 "$@"
