#!/usr/bin/env bash
# Runs one test in a world of its own, so tests can run side by side: its own X server (when
# asked for), HOME, TMPDIR (where the web view keeps its profile) and default sample folder
# (ORGAN_DEFAULT_SAMPLES, a path that does not exist yet). Everything goes when it ends.
# usage: isolated.sh [--display WxHxD] COMMAND [ARGS...]
set -uo pipefail

screen=""
if [ "${1:-}" = "--display" ]; then screen="$2"; shift 2; fi
[ $# -gt 0 ] || { echo "usage: isolated.sh [--display WxHxD] COMMAND [ARGS...]" >&2; exit 2; }

dir="$(mktemp -d)"
xvfb_pid=""
child=""
cleanup() {
    [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
    [ -n "$xvfb_pid" ] && { kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$dir/home" "$dir/tmp"
export HOME="$dir/home" TMPDIR="$dir/tmp" ORGAN_DEFAULT_SAMPLES="$dir/samples"
# Settings and caches follow HOME, not a caller's own folders.
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME

if [ -n "$screen" ]; then
    # The server picks a free display number itself and reports it once it is ready, so two
    # tests starting at the same moment never pick the same one (as "xvfb-run -a" can).
    cookie="$(mcookie)"
    xauth -q -f "$dir/server.auth" add :0 . "$cookie" 2>/dev/null || exit 1
    mkfifo "$dir/displayfd"
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -auth "$dir/server.auth" \
        3>"$dir/displayfd" >"$dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    number=""
    read -r -t 30 number <"$dir/displayfd"
    [ -n "$number" ] || { echo "isolated.sh: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
    xauth -q -f "$dir/Xauthority" add ":$number" . "$cookie" 2>/dev/null || exit 1
    export DISPLAY=":$number" XAUTHORITY="$dir/Xauthority"
else
    unset DISPLAY
fi

"$@" &
child=$!
wait "$child"
status=$?
child=""
exit $status
