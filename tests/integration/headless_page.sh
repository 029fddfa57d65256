#!/usr/bin/env bash
# organ-headless served to headless Chromium, on a JACK server, with a private HOME so the
# saved state the test restarts from is its own.
# usage: headless_page.sh ORGAN_HEADLESS PROBE MAKE_SAMPLES ARTIFACTS
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/e2e_common.sh"
headless="$1"; probe="$2"; maker="$3"; artifacts="$4"
mkdir -p "$artifacts"
ensure_jack
ensure_samples "$maker"
e2e_tempdir home
pidfile="$home/pids"; : >"$pidfile"
# Whatever happens to node, the organs it started are stopped too.
stop_organs() { while read -r p; do [ -n "$p" ] && kill -KILL "$p" 2>/dev/null; done <"$pidfile"; e2e_cleanup; }
trap stop_organs EXIT
HOME="$home" NODE_PATH="$here/../../node_modules" node "$here/headless_page.js" "$headless" "$probe" "$artifacts" "$pidfile"
