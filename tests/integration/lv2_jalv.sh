#!/usr/bin/env bash
# The LV2 plug-in in a real host: the console jalv on JACK plays notes sent by a JACK MIDI
# client and follows the control map's drawbar controllers, and jalv.gtk3 with the organ's
# editor open neither crashes nor hangs and leaves no helper process when it closes.
# usage: lv2_jalv.sh LV2_DIR URI PROBE MAKE_SAMPLES ARTIFACTS sound
#        lv2_jalv.sh LV2_DIR URI PROBE MAKE_SAMPLES ARTIFACTS editor X_CLOSE
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/e2e_common.sh"
lv2_dir="$(cd "$1" && pwd)"; uri="$2"; probe="$3"; maker="$4"; artifacts="$5"; part="${6:-sound}"; xclose="${7:-}"
mkdir -p "$artifacts"
export LV2_PATH="$lv2_dir"

ensure_jack
ensure_samples "$maker"
e2e_tempdir home
export HOME="$home"

client="organ-lv2-$$"

sound_test() {
    # The console host quits at the end of its input; hold a pipe open for it instead.
    local fifo="$home/jalv-stdin"
    mkfifo "$fifo" && exec 3<>"$fifo"
    jalv -x -n "$client" "$uri" <"$fifo" >"$artifacts/jalv.log" 2>&1 &
    e2e_track $!
    wait_for 30 jack_has_port "^$client:.*" || { cat "$artifacts/jalv.log"; fail "jalv never registered its ports"; }
    mapfile -t outs < <(jack_ports "$client" output audio)
    midi_in="$(jack_ports "$client" input midi | head -n 1)"
    [ "${#outs[@]}" -ge 2 ] || { jack_lsp -t; fail "expected two audio outputs from jalv, found ${#outs[@]}"; }
    [ -n "$midi_in" ] || fail "no MIDI input port on jalv"

    # The sample library loads in the background; a held chord tells us when it sounds.
    local ready=0
    for _ in $(seq 20); do
        "$probe" -n "organ-probe-$$" -c "${outs[0]}" -c "${outs[1]}" -m "$midi_in" -s 0.6 -w 100 \
            -e "0 90 3c 64" -e "0.5 80 3c 00" >"$artifacts/jalv-warmup.txt" || fail "probe failed"
        db_at_least "$(level_between "$artifacts/jalv-warmup.txt" 0.2 0.5)" -50 && { ready=1; break; }
        sleep 0.5
    done
    [ $ready -eq 1 ] || fail "the organ stays silent on a note in jalv (samples in the default folder?)"

    # A held C major chord on channel 1 (the upper manual); at 1.5 s the control map pulls
    # every upper drawbar and the percussion drawbars in (controllers 12-22, 102-104 at 0);
    # at 4 s controller 13 draws the upper 8' fully out again.
    local ev=(-e "0 90 3c 64" -e "0 90 40 64" -e "0 90 43 64")
    for cc in $(seq 12 22) 102 103 104; do ev+=(-e "$(printf '1.5 b0 %x 00' "$cc")"); done
    ev+=(-e "4.0 b0 0d 7f" -e "5.5 80 3c 00" -e "5.5 80 40 00" -e "5.5 80 43 00")
    "$probe" -n "organ-probe-$$" -c "${outs[0]}" -c "${outs[1]}" -m "$midi_in" -s 6.5 -w 100 "${ev[@]}" \
        >"$artifacts/jalv-levels.txt" || fail "probe failed"

    local playing silenced redrawn after
    playing="$(level_between "$artifacts/jalv-levels.txt" 0.5 1.5)"
    silenced="$(level_between "$artifacts/jalv-levels.txt" 3.4 4.0)"
    redrawn="$(level_between "$artifacts/jalv-levels.txt" 4.5 5.5)"
    after="$(level_between "$artifacts/jalv-levels.txt" 6.3 6.5)"
    echo "jalv levels dBFS: chord $playing, drawbars in $silenced, 8' out $redrawn, released $after"
    db_at_least "$playing" -40 || fail "chord too quiet: $playing dBFS"
    db_at_least "$silenced" -200 && ! db_at_least "$silenced" "$(awk -v p="$playing" 'BEGIN { print p - 30 }')" \
        || fail "controllers 12-22 at 0 did not silence the upper manual ($playing -> $silenced dBFS)"
    db_at_least "$redrawn" "$(awk -v s="$silenced" 'BEGIN { print s + 20 }')" \
        || fail "controller 13 at 127 did not bring the 8' back ($silenced -> $redrawn dBFS)"
    kill -0 "${E2E_PIDS[-1]}" 2>/dev/null || fail "jalv exited during the test"
}

editor_test() {
    [ -n "${DISPLAY:-}" ] || fail "no display"
    jalv.gtk3 -x -n "$client" -s "$uri" >"$artifacts/jalv-gtk.log" 2>&1 &
    local pid=$!
    e2e_track $pid
    wait_for 30 jack_has_port "^$client:" || { cat "$artifacts/jalv-gtk.log"; fail "jalv.gtk3 never registered its ports"; }
    # The host window shows the plug-in's editor: poll until the organ panel is drawn in it.
    wait_for 30 bash -c "xdotool search --all --pid $pid --onlyvisible --name . | grep -q ." \
        || { cat "$artifacts/jalv-gtk.log"; fail "no visible jalv.gtk3 window"; }
    local win="" geometry shown=0
    for _ in $(seq 40); do
        # Looked up afresh each time: while starting, the host may replace the window it
        # showed first (seen with a busy machine), and a vanished window has no geometry.
        win="$(xdotool search --all --pid $pid --onlyvisible --name . | head -n 1)"
        if [ -n "$win" ] && geometry="$(xdotool getwindowgeometry --shell "$win" 2>/dev/null)"; then
            eval "$geometry"
            import -window root "$artifacts/jalv-gtk3.png" 2>/dev/null &&
                "$here/panel_check.py" "$artifacts/jalv-gtk3.png" "$X" "$Y" "$WIDTH" "$HEIGHT" >"$artifacts/jalv-gtk3.txt" \
                && { shown=1; break; }
        fi
        kill -0 $pid 2>/dev/null || break
        sleep 0.5
    done
    echo "editor in jalv.gtk3: $(cat "$artifacts/jalv-gtk3.txt" 2>/dev/null)"
    kill -0 $pid 2>/dev/null || { cat "$artifacts/jalv-gtk.log"; fail "jalv.gtk3 crashed with the editor open"; }
    # Still answering: its JACK client keeps running and the window manager sees it.
    local helper
    helper="$(pgrep -P $pid -f organ-webview || true)"
    echo "editor helper process: ${helper:-none}"

    # Close the window like a user: the host must quit on its own, and take the helper with it.
    "$xclose" "$win" || fail "could not ask the jalv.gtk3 window to close"
    wait_for 15 bash -c "! kill -0 $pid" || fail "jalv.gtk3 hangs on close"
    [ -n "$helper" ] || fail "the editor started no organ-webview helper"
    wait_for 5 bash -c "! kill -0 $helper" || fail "organ-webview $helper left behind"
    [ $shown -eq 1 ] || fail "the editor in jalv.gtk3 never showed the organ panel (see $artifacts/jalv-gtk3.png)"
    echo "jalv.gtk3: editor shows the panel, window closed, no helper left"
}

case "$part" in
    sound) sound_test ;;
    editor) editor_test ;;
    *) fail "unknown part $part" ;;
esac
echo "PASS"
