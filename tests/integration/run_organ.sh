#!/usr/bin/env bash
# The run command as a user meets it: it fills an empty default sample folder with the demo
# set; without a display it starts organ-headless and prints the page address; without an
# audio device it says so and how to start JACK; with a display it opens the standalone
# window. Runs against an already built tree (the build step in the command is then a no-op).
# The default sample folder is a private one (ORGAN_DEFAULT_SAMPLES), not the machine's.
# usage: run_organ.sh ROOT BUILD_DIR ARTIFACTS
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/e2e_common.sh"
root="$1"; build="$2"; artifacts="$3"
mkdir -p "$artifacts"
ensure_jack
e2e_tempdir home
export ORGAN_BUILD_DIR="$build"
e2e_tempdir holder
export ORGAN_DEFAULT_SAMPLES="$holder/VELDRA/Maltrey Vodivu Organ/Samples"

# run_case NAME ENV...: starts the run command with the given environment; its output goes
# to the artifacts folder.
run_case() {
    local name="$1"; shift
    jack_lsp >"$home/ports-before" 2>/dev/null; echo "-" >>"$home/ports-before"
    env "$@" HOME="$home" bash "$root/tools/run-organ.sh" >"$artifacts/run-organ-$name.log" 2>&1 &
    run_pid=$!
    e2e_track "$run_pid"
}
printed() { grep -q "$2" "$artifacts/run-organ-$1.log"; }
stop_run() {
    kill -TERM "$run_pid" 2>/dev/null
    wait_for 10 bash -c "! kill -0 $run_pid" || fail "run command ($1) still running 10 s after SIGTERM"
}

# 1. No display, no audio server or card: organ-headless with the address and the advice.
run_case silent -u DISPLAY JACK_DEFAULT_SERVER="no-such-server-$$"
wait_for 300 printed silent '^http://127\.0\.0\.1:[0-9]*/' || { cat "$artifacts/run-organ-silent.log"; fail "no page address printed"; }
printed silent "No audio device" || fail "no word about the missing audio device"
printed silent "jackd -d dummy" || fail "no advice how to start JACK"
printed silent "Installing the demo sample set into $ORGAN_DEFAULT_SAMPLES" || fail "no word of installing the demo set"
count="$(find "$ORGAN_DEFAULT_SAMPLES" -name '*.wav' | wc -l)"
[ "$count" -gt 0 ] || fail "the run command left the empty default sample folder empty"
stop_run silent
echo "no display, no audio: demo set installed ($count files), address printed, JACK advice given"

# 2. No display, JACK running: organ-headless plays on it and gives no audio warning.
run_case jack -u DISPLAY
wait_for 300 printed jack '^http://127\.0\.0\.1:[0-9]*/' || { cat "$artifacts/run-organ-jack.log"; fail "no page address printed"; }
printed jack "No audio device" && fail "warned about audio although JACK runs"
printed jack "audio JACK" || { cat "$artifacts/run-organ-jack.log"; fail "organ-headless did not open JACK"; }
stop_run jack
echo "no display, JACK: address printed, playing on JACK"

# 3. A display: the standalone window.
if [ -n "${DISPLAY:-}" ]; then
    run_case display
    wait_for 300 bash -c "xdotool search --all --pid $run_pid --name '^Maltrey Vodivu Organ\$' | grep -q ." \
        || { cat "$artifacts/run-organ-display.log"; fail "no standalone window"; }
    printed display "organ-headless" && fail "started organ-headless although a display exists"
    # A first start has no saved device setup: with a JACK server running it must play there.
    wait_for 20 new_port "$home/ports-before" "^Maltrey Vodivu Organ(-[0-9]+)?:out_1\$" || fail "the standalone did not open the running JACK server"
    stop_run display
    echo "display: the standalone window opened"
fi
echo "PASS"
