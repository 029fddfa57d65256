#!/usr/bin/env bash
# Exports an Ardour 7 session holding two instances of the organ with Debian's ardour7-export,
# again and again, and counts the runs that fail: a run fails on a bad exit, a sanitizer or
# memcheck report, or a bounce that is quiet (below -40 dBFS while the chord is held, or more
# than 2 dB under the loudest run: one instance silent) or starts late (first sound after 50 ms;
# the chord starts at 0). With --asan the plug-in comes from an
# AddressSanitizer build (build/asan, built here) and the sanitizer runtime is preloaded into
# the host, so a heap fault anywhere in the process (host or plug-in) is reported with the stacks
# of the access, the allocation and the free; with --valgrind the host runs under memcheck.
# The sanitized plug-in is built in the folder tools/run-sanitizers.sh uses for ASan (clang,
# ASan + UBSan), or in --asan-build DIR when that is a build configured the same way.
# Not part of CI: it takes minutes.
# Seen so far: plain (LV2 and VST3) and --valgrind (LV2). With --asan the sanitized plug-in
# builds and the session is made, but Debian 12's ardour7-export with the sanitizer's runtime
# preloaded hangs at its start, in glibc's bindtextdomain lock inside ARDOUR::init, before any
# plug-in is loaded; memcheck (--valgrind) is the tool that works with this host. The export
# itself aborts now and then with heap corruption in its teardown (free() in
# ARDOUR::PortExportChannel::~PortExportChannel), with setBfree in the organ's place as well.
#
# Usage: tools/ardour-export-check.sh [--format lv2|vst3] [--runs N] [--asan | --valgrind]
#                                     [--asan-build DIR] [--work DIR]
# Output: one line per run (exit status, seconds, verdict, level, first sound); every run's log
# in WORK/logs/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
format=lv2
runs=10
tool=plain
work="$root/build/ardour-export-check"
asan="$root/build/asan"
while [ $# -gt 0 ]; do
    case "$1" in
        --format) format="$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --asan) tool=asan; shift ;;
        --valgrind) tool=valgrind; shift ;;
        --asan-build) asan="$(cd "$2" && pwd)"; shift 2 ;;
        --work) work="$(realpath -m "$2")"; shift 2 ;;
        *) sed -n '2,23p' "$0"; exit 2 ;;
    esac
done
case "$format" in lv2|vst3) ;; *) echo "--format lv2 or vst3" >&2; exit 2 ;; esac

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
need=(ardour)
[ "$tool" = valgrind ] && need+=(valgrind)
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
        || { $SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "$p"; }
done

release="$root/build/release"
[ -d "$release/MaltreyVodivuOrgan_artefacts/Release/LV2" ] || bash "$root/tools/build.sh"

# The plug-in under test: the release build's bundles, or the same bundles with the
# AddressSanitizer build's binary in them (its metadata is the release build's).
plugins="$work/plugins"
rm -rf "$plugins"
mkdir -p "$plugins/lv2" "$plugins/vst3"
cp -r "$release/MaltreyVodivuOrgan_artefacts/Release/LV2/." "$plugins/lv2/"
cp -r --preserve=timestamps "$release/MaltreyVodivuOrgan_artefacts/Release/VST3/." "$plugins/vst3/"
if [ "$tool" = asan ]; then
    [ -f "$asan/CMakeCache.txt" ] || CC=clang CXX=clang++ cmake -S "$root" -B "$asan" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DORGAN_FUZZ=ON > "$asan.configure.log" 2>&1 \
        || { cat "$asan.configure.log"; exit 1; }
    # Only the two plug-in binaries: the bundles' metadata comes from the release build, as the
    # metadata tools cannot load a sanitized binary without the runtime preloaded.
    cmake --build "$asan" --target MaltreyVodivuOrgan_LV2 MaltreyVodivuOrgan_VST3 -j2 \
        > "$work.asan-build.log" 2>&1 || true
    asanart="$asan/MaltreyVodivuOrgan_artefacts/RelWithDebInfo"
    lv2bin=$(find "$asanart/LV2" -name '*.so' | head -1)
    vst3bin=$(find "$asanart/VST3" -name '*.so' | head -1)
    [ -f "$lv2bin" ] && [ -f "$vst3bin" ] || { tail -30 "$work.asan-build.log"; echo "no sanitized plug-in built" >&2; exit 1; }
fi

# Demo samples in the default sample folder (ORGAN_DEFAULT_SAMPLES moves it), as the run
# command installs them.
samples="${ORGAN_DEFAULT_SAMPLES:-/opt/VELDRA/Maltrey Vodivu Organ/Samples}"
if [ -z "$(ls -A "$samples" 2>/dev/null)" ]; then
    mkdir -p "$samples"
    "$release/tools/make-demo-samples/organ-make-samples" "$samples"
fi

# The session: two MIDI tracks, each with the organ as its instrument and a MIDI region with a
# chord on both manuals' channels, exported over its 6 s range.
export LV2_PATH="$plugins/lv2:/usr/lib/lv2"
export VST3_PATH="$plugins/vst3"
export HOME="$work/home"          # Ardour's plug-in cache and settings stay in the work folder
rm -rf "$HOME"
mkdir -p "$HOME/.vst3"
if [ "$format" = vst3 ]; then
    # Ardour finds VST3 bundles in ~/.vst3 and only through its scanner's cache, which it takes
    # only when newer than the module: the copies keep the build's times.
    cp -r --preserve=timestamps "$plugins/vst3/." "$HOME/.vst3/"
    LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME"/.vst3/*.vst3 \
        > "$work/vst3-scan.log" 2>&1 || { cat "$work/vst3-scan.log"; exit 1; }
fi
session="$work/session-$format"
rm -rf "$session"
if [ "$format" = lv2 ]; then
    # ORGAN_EXPORT_LV2_URI puts another LV2 instrument in the organ's place, to tell the
    # host's own faults from the organ's.
    ptype=LV2; pid="${ORGAN_EXPORT_LV2_URI:-https://maltrey.example/plugins/vodivu-organ}"
else
    # JUCE's VST3 component id: a fixed prefix, then the manufacturer and plug-in codes.
    ptype=VST3; pid="ABCDEF019182FAEB56656C644D766F31"
fi
cat > "$work/make-session.lua" <<EOF
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)
assert (create_session ("$session", "organ2", 48000), "cannot create the session")
local info = ARDOUR.LuaAPI.new_plugin_info ("$pid", ARDOUR.PluginType.$ptype)
assert (not info:isnil (), "the organ's $ptype plug-in was not found")
local midi = ARDOUR.DataType ("midi")
local audio = ARDOUR.DataType ("audio")
local tracks = Session:new_midi_track (ARDOUR.ChanCount (midi, 1), ARDOUR.ChanCount (audio, 2), false,
    info, nil, nil, 2, "Organ", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
assert (tracks:size () == 2, "two tracks")
for t in tracks:iter () do
    assert (not t:nth_plugin (0):isnil (), "the organ is on " .. t:name ())
    -- An empty bounce gives a MIDI region to fill with notes.
    local region = t:bounce_range (0, 6 * 48000, ARDOUR.InterThreadInfo (), ARDOUR.LuaAPI.nil_proc (), false, "chord", false)
    assert (not region:isnil (), "a MIDI region")
    local model = region:to_midiregion ():midi_source (0):model ()
    local cmd = model:new_note_diff_command ("chord")
    for ch = 0, 1 do
        for _, key in ipairs ({ 48, 55, 60, 64, 67, 72 }) do
            cmd:add (ARDOUR.LuaAPI.new_noteptr (ch, Temporal.Beats (0, 0), Temporal.Beats (8, 0), key, 100))
        end
    end
    model:apply_command (Session, cmd)
    t:playlist ():add_region (region, Temporal.timepos_t (0), 1, false)
end
Session:save_state ("", false, false, false, false, false)
print ("session ready")
EOF
ardour7-lua "$work/make-session.lua" > "$work/make-session.log" 2>&1 || true
grep -q "session ready" "$work/make-session.log" || { cat "$work/make-session.log"; exit 1; }
# Lua cannot make a location: give the session its 6 s export range here (282240000 superclock
# ticks a second).
sed -i 's|<Locations/>|<Locations><Location id="99999" name="session" start="a0" end="a1693440000" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>|' \
    "$session/organ2.ardour"
grep -q IsSessionRange "$session/organ2.ardour" || { echo "no session range" >&2; exit 1; }

case "$tool" in
    asan)
        # The session was made with the release binary (Ardour's Lua host runs without the
        # sanitizer's runtime); the exports play the sanitized one, which takes the shared
        # runtime that is preloaded into the host.
        cp "$lv2bin" "$(find "$plugins/lv2" -name '*.so' | head -1)"
        cp "$vst3bin" "$(find "$plugins/vst3" -name '*.so' | head -1)"
        [ "$format" = vst3 ] && cp "$vst3bin" "$(find "$HOME/.vst3" -name '*.so' | head -1)"
        libasan=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
        run=(env "LD_PRELOAD=$libasan"
             "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:symbolize=1:fast_unwind_on_malloc=0:malloc_context_size=30"
             "UBSAN_OPTIONS=print_stacktrace=1"
             ardour7-export) ;;
    valgrind)
        run=(valgrind --error-exitcode=99 --num-callers=30 --trace-children=yes
             /usr/lib/ardour7/utils/ardour7-export) ;;
    *) run=(ardour7-export) ;;
esac
# The wrapper script sets Ardour's paths; valgrind needs them set by hand.
export LD_LIBRARY_PATH=/usr/lib/ardour7${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export ARDOUR_DATA_PATH=/usr/share/ardour7 ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7

mkdir -p "$work/logs"
failed=0
levels=()
for i in $(seq "$runs"); do
    log="$work/logs/$format-$tool-$i.log"
    out="$work/export-$i.wav"
    rm -f "$out"
    level=""; first=""
    start=$(date +%s%N)
    set +e
    # Bounded: the host now and then hangs at an export's start.
    timeout -k 5 120 "${run[@]}" -o "$out" "$session" organ2 > "$log" 2>&1
    status=$?
    set -e
    tenths=$(( ($(date +%s%N) - start) / 100000000 ))
    verdict=clean
    if grep -q "ERROR: AddressSanitizer\|runtime error:" "$log"; then verdict="sanitizer report"
    elif grep -q "double free\|corruption\|free(): invalid" "$log"; then verdict="heap abort"
    elif grep -q "ERROR SUMMARY: [1-9]" "$log"; then verdict="valgrind errors"
    elif [ "$status" -eq 124 ]; then verdict="hang (killed after 120 s)"
    elif [ "$status" -ne 0 ]; then verdict="exit $status"
    elif [ ! -s "$out" ]; then verdict="no file"
    elif ! sound=$(/usr/bin/python3 "$root/tests/integration/bounce_check.py" measure "$out" 48000); then verdict="unreadable file"
    else
        # The chord is held from 0 to 4 s: judge its level from 1 to 3.8 s and its first sound.
        level=$(sed -n 's/.*"held_rms_dbfs": \(-\?[0-9.]*\).*/\1/p' <<< "$sound")
        first=$(sed -n 's/.*"first_sound_s": \([0-9.]*\|null\).*/\1/p' <<< "$sound")
        if ! awk -v l="$level" 'BEGIN { exit !(l > -40) }'; then verdict="quiet: $level dBFS"
        elif [ "$first" = null ] || ! awk -v f="$first" 'BEGIN { exit !(f < 0.05) }'; then verdict="late: first sound at $first s"
        fi
    fi
    [ "$verdict" = clean ] || failed=$((failed + 1))
    [ "$verdict" = clean ] && levels+=("$i $level")
    printf 'run %d: status %d, %d.%d s, %s, wav %s bytes, level %s dBFS, first sound %s s\n' "$i" "$status" \
        $((tenths / 10)) $((tenths % 10)) "$verdict" "$(stat -c %s "$out" 2>/dev/null || echo 0)" "${level:--}" "${first:--}"
done
# Every run plays the same session: a clean run well under the loudest one had an instance of
# the organ that stayed silent (two instances play the same chord, so one alone is 5 to 6 dB
# down).
if [ ${#levels[@]} -gt 0 ]; then
    loudest=$(printf '%s\n' "${levels[@]}" | awk '{ print $2 }' | sort -g | tail -n 1)
    quiet=$(printf '%s\n' "${levels[@]}" | awk -v top="$loudest" '$2 < top - 2 { printf " %d (%s dBFS)", $1, $2 }')
    if [ -n "$quiet" ]; then
        echo "quieter than the loudest run ($loudest dBFS) by more than 2 dB:$quiet"
        failed=$((failed + $(wc -w <<< "$quiet") / 3))
    fi
fi
echo "$format/$tool: $failed of $runs runs failed; logs in $work/logs"
