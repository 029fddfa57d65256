#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: unit, fuzz-corpus replay, page tests in
# Chromium, and the tests that need a display (under Xvfb) and an audio server (JACK dummy).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORGAN_BUILD_DIR:-$root/build/release}"
mkdir -p "$root/build"

bash "$root/tools/build.sh"

if [ -f "$root/package.json" ]; then
    (cd "$root" && { npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund; })
fi

# A JACK server with a dummy driver stands in for a sound card.
jack_pid=""
if ! jack_lsp >/dev/null 2>&1; then
    jackd --no-realtime -d dummy -r 48000 -p 256 >"$root/build/jackd.log" 2>&1 &
    jack_pid=$!
    for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
fi
cleanup() { [ -n "$jack_pid" ] && kill "$jack_pid" 2>/dev/null || true; }
trap cleanup EXIT

cd "$build"
xvfb-run -a -s "-screen 0 1920x1200x24" ctest --output-on-failure --timeout 900 "$@"
