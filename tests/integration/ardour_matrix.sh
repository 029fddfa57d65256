#!/usr/bin/env bash
# The organ in a real DAW: Debian 12's Ardour 7, headless. For each plug-in format and sample
# rate, ardour7-lua makes a session (one MIDI track holding the organ, the chord 60/64/67 over
# the low key 40, five parameters set) and saves it; ardour7-export bounces it; ardour7-lua
# reopens and saves it again; ardour7-export bounces that. Checked per cell:
#   - the bounce: its level (above -40 dBFS) and the chord's pitches (FFT peaks within 1 Hz);
#   - the saved settings are in effect: the bounce's registration matches organ-render with
#     the same settings and not organ-render at the defaults;
#   - the reopened session: the values the host shows and its bounce match what was saved;
#   - the values the host shows (its generic controls) equal the organ's: the defaults when
#     inserted, the settings once set, and the settings again after reopening.
# The host has faults of its own, seen with setBfree in the organ's place too: an export that
# hangs at its start (the export takes the engine's process lock, then waits for the butler,
# whose first work after a session load needs that lock: a race, likelier at 96 kHz and on a
# busy machine; the hung run's stacks go into its log), a heap abort in the teardown after a
# complete file, and on a busy machine a bounce silent from first to last sample (the track's
# notes never reach the plug-in). A run that meets one is retried (up to
# ATTEMPTS times) and counted apart; a run that fails any other way fails the cell at once.
#
# usage: ardour_matrix.sh ARTEFACTS ORGAN_RENDER MAKE_SAMPLES WORK [--formats lv2,vst3]
#                         [--rates 44100,48000,96000] [--attempts N] [--lv2-uri URI]
# ARTEFACTS is the build's MaltreyVodivuOrgan_artefacts/Release folder. --lv2-uri puts another
# LV2 instrument in the organ's place (e.g. setBfree, http://gareus.org/oss/lv2/b_synth): the
# checks that need the organ's own settings are left out then. ORGAN_DEFAULT_SAMPLES names the
# default sample folder (tests/support/isolated.sh gives a private one), filled with the demo
# set when empty. Exits 0 when every cell passes.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ $# -ge 4 ] || { sed -n '2,24p' "$0"; exit 2; }
artefacts="$(cd "$1" && pwd)"; render="$2"; maker="$3"; work="$(realpath -m "$4")"; shift 4
formats=lv2,vst3
rates=44100,48000,96000
attempts=4
organ_uri="https://maltrey.example/plugins/vodivu-organ"
lv2_uri="$organ_uri"
while [ $# -gt 0 ]; do
    case "$1" in
        --formats) formats="$2"; shift 2 ;;
        --rates) rates="$2"; shift 2 ;;
        --attempts) attempts="$2"; shift 2 ;;
        --lv2-uri) lv2_uri="$2"; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
# JUCE's VST3 component id: a fixed prefix, then the manufacturer and plug-in codes.
vst3_id="ABCDEF019182FAEB56656C644D766F31"
python=/usr/bin/python3     # Debian's, which has numpy
check="$here/bounce_check.py"
session_lua="$here/ardour_session.lua"
seconds=6                   # the export range; the notes are held for the first 4 s
# Bounds on each host run: a normal one takes a few seconds (up to 30 on a busy machine); a run
# that meets the host's hang at the start of an export waits forever without printing its
# progress.
host_timeout=180
start_timeout=40

for tool in ardour7-lua ardour7-export; do
    command -v "$tool" >/dev/null || { echo "FAIL $tool is missing (Debian's ardour package; tools/setup.sh installs it)"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
samples="${ORGAN_DEFAULT_SAMPLES:-}"
[ -n "$samples" ] || { echo "FAIL ORGAN_DEFAULT_SAMPLES is not set (run under tests/support/isolated.sh)"; exit 1; }
if [ -z "$(ls -A "$samples" 2>/dev/null)" ]; then
    mkdir -p "$samples" && "$maker" "$samples" >/dev/null || { echo "FAIL organ-make-samples"; exit 1; }
fi

# No window system: DISPLAY names a display that does not exist, so nothing in the host can
# reach an X server that happens to run on this machine (one that went away in the middle of
# an export has killed it).
for n in $(seq 4000 4100); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { export DISPLAY=":$n"; break; }
done
unset XAUTHORITY

# The organ's plug-ins where this host looks for them: LV2 through LV2_PATH; VST3 in ~/.vst3,
# and only once its scanner has put them in its cache. HOME is the caller's (a private one
# under isolated.sh): Ardour keeps its caches and settings there.
export LV2_PATH="$artefacts/LV2:/usr/lib/lv2"
# The copy keeps the build's times: the host takes its scanner's record of a module only when
# the record is newer than the module, and a copy made in the same second as the scan is not.
mkdir -p "$HOME/.vst3"
cp -r --preserve=timestamps "$artefacts/VST3/." "$HOME/.vst3/"
if [[ ",$formats," == *",vst3,"* ]]; then
    timeout -k 5 "$host_timeout" env LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner \
        -f "$HOME"/.vst3/*.vst3 > "$work/vst3-scan.log" 2>&1 \
        || { cat "$work/vst3-scan.log"; echo "FAIL the VST3 scanner"; exit 1; }
fi

# The five settings, and the organ's defaults for them, as the host's controls carry them. LV2:
# the parameters' control ports by name, in their own units (rotary: 0 Slow, 1 Stop, 2 Fast).
# VST3: by name, normalised to 0..1 as that format's hosts see every parameter (drawbars n/8,
# rotary n/2).
render_ids=(db7 db2 rotary vol drive)
render_settings=(3 6 Fast 0.9 0.3)
lv2_controls=("Upper 16'" "Lower 2 2/3'" "Roruradir" "Master Vol" "Tube Drive")
lv2_defaults=(8 0 0 0.8 0)
lv2_settings=(3 6 2 0.9 0.3)
vst3_controls=("Upper 16'" "Lower 2 2/3'" "Roruradir" "Master Vol" "Tube Drive")
vst3_defaults=(1 0 0 0.8 0)
vst3_settings=(0.375 0.75 1 0.9 0.3)

$python "$check" midi "$work/notes.mid" || { echo "FAIL cannot write the MIDI file"; exit 1; }

faults_hang=0
faults_abort=0
faults_silent=0
failed_cells=()
summary=()

# watched LOG STARTED CMD...: runs CMD with its output unbuffered into LOG. Killed when it has
# not printed STARTED (a regular expression; empty: no such bound) after $start_timeout
# seconds, or when it runs longer than $host_timeout; returns 124 then, else CMD's status.
watched() {
    local log="$1" started="$2"; shift 2
    # A crash leaves its core in the log's folder (the kernel's pattern here is a plain "core"),
    # and the stacks of every thread go into the log: that tells the host's faults from ours.
    local cores; cores="$(dirname "$log")/cores"
    rm -rf "$cores"; mkdir -p "$cores"
    (cd "$cores" && ulimit -c unlimited && exec stdbuf -o0 -e0 "$@") > "$log" 2>&1 &
    local pid=$! t=0
    while kill -0 "$pid" 2>/dev/null; do
        if [ $t -ge "$host_timeout" ] \
           || { [ -n "$started" ] && [ $t -ge "$start_timeout" ] && ! tr '\r' '\n' < "$log" | grep -Eq "$started"; }; then
            # Where each thread waits, before the hung run is killed: the host's or ours.
            echo "--- stacks of the hung process, after $t s:" >> "$log"
            timeout 120 gdb -q -batch -p "$pid" -ex "thread apply all bt 30" >> "$log" 2>&1
            kill -TERM "$pid" 2>/dev/null; sleep 2; kill -KILL "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            return 124
        fi
        sleep 1; t=$((t + 1))
    done
    wait "$pid"
    local status=$?
    local core
    for core in "$cores"/core*; do
        [ -f "$core" ] || continue
        local program
        program="$(file -b "$core" | sed -n "s/.*execfn: '\([^']*\)'.*/\1/p")"
        echo "--- stacks of the crashed process ($program), from its core:" >> "$log"
        timeout 120 gdb -q -batch -ex "thread apply all bt 30" "$program" "$core" >> "$log" 2>&1
    done
    rm -rf "$cores"
    return $status
}

# silent WAV: whether the bounce holds no sample above -100 dBFS.
silent() {
    $python -c 'import sys; sys.path.insert(0, sys.argv[1]); import bounce_check as b, numpy as np
_, x = b.read_wav(sys.argv[2]); sys.exit(0 if np.max(np.abs(x), initial=0.0) < 1e-5 else 1)' "$here" "$1"
}

# host_run NAME LOG COMPLETE_TEST STARTED SILENT_WAV CMD...: runs one host command (see
# watched) up to $attempts times while it meets one of the host's own faults. COMPLETE_TEST is
# a command that tells whether the run's work was done (file written, "done" printed); STARTED
# what the run prints once past the start where the host can hang; SILENT_WAV the bounce to
# check for silence, or empty. Returns 0 on a clean run.
host_run() {
    local name="$1" log="$2" complete="$3" started="$4" silent_wav="$5"; shift 5
    local i status
    for i in $(seq "$attempts"); do
        watched "$log" "$started" "$@"
        status=$?
        if [ $status -eq 0 ] && eval "$complete"; then
            # A bounce that is silent from first to last sample: under load this host now and
            # then plays a track's MIDI region to nobody during an export (seen with setBfree in
            # the organ's place as well: the plug-in gets no note at all). Retried, counted apart;
            # a bounce silent in every attempt fails.
            [ -n "$silent_wav" ] && silent "$silent_wav" || return 0
            faults_silent=$((faults_silent + 1))
            echo "  $name: silent bounce, no note reached the plug-in? (attempt $i), retried"
            continue
        fi
        if [ $status -eq 124 ]; then
            # A hang at the start shows no progress; one past it is ours.
            if [ -n "$started" ] && tr '\r' '\n' < "$log" | grep -Eq "$started"; then
                echo "  $name: hung after it started (attempt $i); log $log"
                return 1
            fi
            faults_hang=$((faults_hang + 1))
            cp "$log" "$log.attempt-$i"    # kept with the hung threads' stacks
            echo "  $name: host hang at start (attempt $i), retried; log $log.attempt-$i"
        elif grep -Eq "corruption|double free|free\(\): invalid|malloc\(\): " "$log" && eval "$complete"; then
            faults_abort=$((faults_abort + 1))
            cp "$log" "$log.attempt-$i"    # kept with the crash's stacks; the retry writes the log anew
            echo "  $name: host heap abort in teardown after a complete run, status $status (attempt $i), retried; log $log.attempt-$i"
        else
            echo "  $name: failed, status $status (attempt $i); last lines of $log:"
            tr '\r' '\n' < "$log" | grep -v '^\s*$' | tail -n 15 | sed 's/^/    /'
            return 1
        fi
    done
    echo "  $name: host faults in all $attempts attempts"
    return 1
}

# shown_check PHASE LOG EXPECTED...: the values the host shows at PHASE for the five controls
# (names in $controls) against the organ's.
shown_check() {
    local phase="$1" log="$2"; shift 2
    local expected=("$@") k got bad=0 line=""
    for k in "${!controls[@]}"; do
        got="$(awk -F'|' -v p="$phase" -v n="${controls[$k]}" \
               '$1 == "shown" && $2 == p && ($3 == n || $4 == n) { print $5 }' "$log" | tail -n 1)"
        if [ -z "$got" ]; then
            line+=" ${render_ids[$k]}=missing(organ ${expected[$k]})"; bad=1
        elif awk -v a="$got" -v b="${expected[$k]}" 'BEGIN { d = a - b; exit !(d < 0.001 && d > -0.001) }'; then
            line+=" ${render_ids[$k]}=$got"
        else
            line+=" ${render_ids[$k]}=$got(organ ${expected[$k]})"; bad=1
        fi
    done
    if [ $bad -eq 0 ]; then echo "ok   host shows at $phase:$line"
    else echo "FAIL host shows at $phase:$line"; fi
    return $bad
}

IFS=, read -ra format_list <<< "$formats"
IFS=, read -ra rate_list <<< "$rates"
faults_drift=0
for format in "${format_list[@]}"; do
    for rate in "${rate_list[@]}"; do
      for repeat in 1 2; do
        cell="$format-$rate"
        dir="$work/$cell"
        mkdir -p "$dir"
        echo "== $cell"
        ok=1
        drift=0
        case "$format" in
            lv2) ptype=LV2; pid="$lv2_uri"
                 controls=("${lv2_controls[@]}"); defaults=("${lv2_defaults[@]}"); settings=("${lv2_settings[@]}") ;;
            vst3) ptype=VST3; pid="$vst3_id"
                 controls=("${vst3_controls[@]}"); defaults=("${vst3_defaults[@]}"); settings=("${vst3_settings[@]}") ;;
            *) echo "unknown format $format"; exit 2 ;;
        esac
        organ=1
        [ "$pid" = "$organ_uri" ] || [ "$pid" = "$vst3_id" ] || organ=0
        sets=()
        if [ $organ -eq 1 ]; then
            for k in "${!controls[@]}"; do sets+=("${controls[$k]}=${settings[$k]}"); done
        fi
        session="$dir/session"
        # The session is made afresh for each attempt.
        host_run "make session" "$dir/make.log" 'grep -qx done "$dir/make.log"' "" "" \
            bash -c 'rm -rf "$1"; shift; exec ardour7-lua "$@"' _ "$session" \
            "$session_lua" make "$session" matrix "$rate" "$ptype" "$pid" "$seconds" "${sets[@]}" || ok=0
        if [ $ok -eq 1 ]; then
            # Lua cannot make a location: the session's export range is set in its file
            # (282240000 superclock ticks a second).
            sed -i "s|<Locations/>|<Locations><Location id=\"99999\" name=\"session\" start=\"a0\" end=\"a$((seconds * 282240000))\" flags=\"IsSessionRange\" locked=\"0\" timestamp=\"0\" cue=\"0\"/></Locations>|" \
                "$session/matrix.ardour"
            grep -q IsSessionRange "$session/matrix.ardour" || { echo "  no session range"; ok=0; }
        fi
        frames=$((seconds * rate))
        wav_complete() { [ -s "$1" ] && [ "$(stat -c %s "$1")" -ge $((frames * 8)) ]; }
        [ $ok -eq 1 ] && { host_run "bounce" "$dir/export-saved.log" 'wav_complete "$dir/saved.wav"' "Exporting Audio" "$dir/saved.wav" \
            bash -c 'rm -f "$1"; exec ardour7-export -b float -o "$1" "$2" matrix' _ "$dir/saved.wav" "$session" || ok=0; }
        [ $ok -eq 1 ] && { host_run "reopen" "$dir/reopen.log" 'grep -qx done "$dir/reopen.log"' "" "" \
            ardour7-lua "$session_lua" reopen "$session" matrix || ok=0; }
        [ $ok -eq 1 ] && { host_run "bounce reopened" "$dir/export-reopened.log" 'wav_complete "$dir/reopened.wav"' "Exporting Audio" "$dir/reopened.wav" \
            bash -c 'rm -f "$1"; exec ardour7-export -b float -o "$1" "$2" matrix' _ "$dir/reopened.wav" "$session" || ok=0; }

        if [ $ok -eq 1 ]; then
            reference=""; default=""
            if [ $organ -eq 1 ]; then
                # The organ's own render of the same notes, with the settings and without.
                rset=()
                for k in "${!render_ids[@]}"; do rset+=(--set "${render_ids[$k]}=${render_settings[$k]}"); done
                if timeout -k 5 "$host_timeout" "$render" --midi "$work/notes.mid" --rate "$rate" --seconds "$seconds" \
                        "${rset[@]}" --out "$dir/reference.wav" > "$dir/render.log" 2>&1 \
                   && timeout -k 5 "$host_timeout" "$render" --midi "$work/notes.mid" --rate "$rate" --seconds "$seconds" \
                        --out "$dir/default.wav" >> "$dir/render.log" 2>&1; then
                    reference="$dir/reference.wav"; default="$dir/default.wav"
                else
                    cat "$dir/render.log"; echo "FAIL organ-render"; ok=0
                fi
            fi
            $python "$check" judge "$rate" "$dir/saved.wav" "$reference" "$default" "$dir/reopened.wav" > "$dir/judge.txt" 2>&1 || ok=0
            cat "$dir/judge.txt"
            # Everything alike but the samples after 0.5 s: seen now and then at 96 kHz (not
            # explained yet; level, bands and pitch agree to 0.00 dB). The cell runs once more
            # and the repeat is counted apart; the same again fails it.
            if [ $ok -eq 0 ] && [ "$(grep -c '^FAIL' "$dir/judge.txt")" -eq 1 ] && grep -q '^FAIL reopened waveform' "$dir/judge.txt"; then
                drift=1
            fi
            if [ $organ -eq 1 ]; then
                shown_check default "$dir/make.log" "${defaults[@]}" || ok=0
                shown_check set "$dir/make.log" "${settings[@]}" || ok=0
                shown_check reopened "$dir/reopen.log" "${settings[@]}" || ok=0
            fi
        fi
        if [ $ok -eq 0 ] && [ $drift -eq 1 ] && [ $repeat -eq 1 ]; then
            echo "  $cell: the reopened bounce's samples drifted from the saved one's, run again"
            faults_drift=$((faults_drift + 1))
            continue
        fi
        if [ $ok -eq 1 ]; then
            summary+=("$cell pass")
            rm -f "$dir"/*.wav     # a passing cell keeps its logs and session, not its bounces
        else
            summary+=("$cell FAIL"); failed_cells+=("$cell")
        fi
        break
      done
    done
done

echo "== summary (work in $work)"
printf '%s\n' "${summary[@]}"
echo "host faults, retried: $faults_hang hangs at start, $faults_abort heap aborts in teardown, $faults_silent silent bounces"
echo "cells run again after the reopened bounce's samples drifted: $faults_drift"
if [ ${#failed_cells[@]} -gt 0 ]; then
    echo "FAIL ${failed_cells[*]}"
    exit 1
fi
echo "all cells pass"
