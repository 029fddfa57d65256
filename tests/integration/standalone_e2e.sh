#!/usr/bin/env bash
# The standalone organ as a user meets it, on a display and a JACK server: the window shows
# the organ panel in its embedded view; middle C clicked on the on-screen keyboard sounds on
# the JACK output; a drawbar and the play mode set with the mouse survive closing the window
# and starting again; closing the window (its own button or a window manager's close
# request) or SIGTERM leaves no process behind.
# usage: standalone_e2e.sh APP PROBE MAKE_SAMPLES ARTIFACTS X_CLOSE
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/e2e_common.sh"
app="$1"; probe="$2"; maker="$3"; artifacts="$4"; xclose="$5"
page_file="$(cd "$here/../../src/page" && pwd)/index.html"
export NODE_PATH="$here/../../node_modules"
mkdir -p "$artifacts"
[ -n "${DISPLAY:-}" ] || fail "no display"
ensure_jack
ensure_samples "$maker"

e2e_tempdir home
settings="$home/.config/Maltrey Vodivu Organ.settings"
mkdir -p "$home/tmp"
write_jack_settings "$home"

client="Maltrey Vodivu Organ"

# The organ-webview window embedded in the application (the helper also has a tiny
# unmapped top-level window of the same name).
find_view() {
    xwininfo -root -tree 2>/dev/null | awk '/"organ-webview"/ { split($0, a, ")"); split(a[2], g, " "); print $1, g[1] }' |
        awk '{ split($2, s, "[x+]"); if (s[1] > 300 && s[2] > 300) { print $1; exit } }'
}
view_shown() { [ -n "$(find_view)" ]; }
read_view_geometry() {
    local info; info="$(xwininfo -id "$view")"
    view_geom=(
        "$(awk '/Absolute upper-left X/ { print $NF }' <<<"$info")" "$(awk '/Absolute upper-left Y/ { print $NF }' <<<"$info")"
        "$(awk '/Width:/ { print $NF }' <<<"$info")" "$(awk '/Height:/ { print $NF }' <<<"$info")"
    )
}
app_pid=""; helper_pid=""; view=""; view_geom=()

# Starts the application with the private HOME (the web view profile lives in its data
# folder, which XDG_DATA_HOME pins there whatever the caller set); waits for its
# JACK ports, its embedded view and the organ panel drawn in it.
start_app() {
    local shot="$1"
    jack_lsp >"$home/ports-before" 2>/dev/null; echo "-" >>"$home/ports-before"
    HOME="$home" TMPDIR="$home/tmp" XDG_DATA_HOME="$home/.local/share" "$app" >>"$artifacts/standalone-e2e.log" 2>&1 &
    app_pid=$!
    e2e_track "$app_pid"
    wait_for 30 new_port "$home/ports-before" "^$client(-[0-9]+)?:out_2\$" || fail "the organ never registered its JACK outputs"
    jack_client="$(new_port "$home/ports-before" "^$client(-[0-9]+)?:out_2\$")"; jack_client="${jack_client%:out_2}"
    wait_for 30 bash -c "pgrep -P $app_pid -x organ-webview" || fail "no organ-webview helper started"
    helper_pid="$(pgrep -P "$app_pid" -x organ-webview | head -n 1)"
    e2e_track "$helper_pid"
    # The helper's embedded window, once it has been given its size.
    wait_for 30 view_shown || fail "the embedded view never appeared"
    # The page draws within a second or two of loading, and the window then takes the
    # page's height: poll until the panel shows and has stayed put for one more look.
    local ok=0 last="" now
    for _ in $(seq 60); do
        sleep 0.5
        kill -0 "$app_pid" 2>/dev/null || break
        view="$(find_view)"
        [ -n "$view" ] || continue
        read_view_geometry
        import -window root "$artifacts/$shot" 2>/dev/null || continue
        "$here/panel_check.py" "$artifacts/$shot" "${view_geom[@]}" >"$artifacts/$shot.txt" || { last=""; continue; }
        now="${view_geom[*]} $(sed 's/.* box //' "$artifacts/$shot.txt")"
        [ "$now" = "$last" ] && { ok=1; break; }
        last="$now"
    done
    echo "panel in $shot: $(cat "$artifacts/$shot.txt") (view ${view_geom[*]})"
    [ $ok -eq 1 ] || fail "the embedded view does not show the organ panel (see $artifacts/$shot)"
}

# Screen positions of page controls: measured on the same page in headless Chromium and
# mapped onto the screen by the panel's position and scale in the last screenshot.
declare -A at
measure_layout() {
    local shot="$1" name x y
    node "$here/page_layout.js" "$page_file" 1000 1010 "$artifacts/reference.png" >"$artifacts/reference.txt" \
        || fail "could not measure the page layout"
    while read -r name x y; do at[$name]="$x $y"; done \
        < <("$here/locate.py" "$artifacts/reference.png" "$artifacts/$shot" "${view_geom[@]}" <"$artifacts/reference.txt")
    [ -n "${at[key60]:-}" ] || fail "could not find the page's controls on the screen"
}

# Waits for the application to end by itself; then no helper may be left.
expect_exit() {
    local how="$1"
    wait_for 15 bash -c "! kill -0 $app_pid" || fail "still running 15 s after $how"
    wait_for 5 bash -c "! kill -0 $helper_pid" || fail "organ-webview $helper_pid left behind after $how"
}

# --- First run. ---
start_app standalone-e2e.png
measure_layout standalone-e2e.png

# Middle C held with the mouse; the library may still be loading, so try a few times.
quiet="$("$probe" -n "organ-probe-$$" -c "$jack_client:out_1" -c "$jack_client:out_2" -s 0.5 -w 100 | awk '{ print $2 }' | sort -n | tail -n 1)"
level=-200
for _ in $(seq 20); do
    xdotool mousemove ${at[key60]} mousedown 1
    "$probe" -n "organ-probe-$$" -c "$jack_client:out_1" -c "$jack_client:out_2" -s 0.8 -w 100 >"$artifacts/standalone-key.txt" \
        || fail "probe failed"
    xdotool mouseup 1
    level="$(level_between "$artifacts/standalone-key.txt" 0.3 0.8)"
    db_at_least "$level" -45 && break
    sleep 0.5
done
echo "middle C clicked: $level dBFS on JACK (before: $quiet dBFS)"
db_at_least "$level" -45 || fail "middle C clicked on the on-screen keyboard is silent on JACK ($level dBFS)"
db_at_least "$quiet" "$(awk -v l="$level" 'BEGIN { print l - 20 }')" && fail "the organ was as loud before the key ($quiet dBFS)"

# Upper 4' to 6 and the play mode from split to MIDI channels, with the mouse.
xdotool mousemove ${at[db10at6]} click 1
xdotool mousemove ${at[kbMode]} click 1
sleep 0.5
import -window root "$artifacts/standalone-e2e-changed.png" 2>/dev/null || true

window="$(xdotool search --all --pid "$app_pid" --name "^$client\$" | head -n 1)"
[ -n "$window" ] || fail "no window titled '$client'"
# The close button at the right end of the window's own title bar.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $(( X + WIDTH - 21 )) $(( Y + 15 )) click 1
expect_exit "closing the window"

mapfile -t saved < <(node "$here/saved_state.js" "$settings" db10)
echo "saved after the first run: db10=${saved[0]} uicfg=${saved[1]:0:80}..."
[ "${saved[0]%%.*}" = "6" ] || fail "the upper 4' drawbar was not saved at 6 (${saved[0]})"
grep -q '"mode":"channels"' <<<"${saved[1]}" || fail "the play mode was not saved: ${saved[1]}"

# --- Second run, with the web view's own storage wiped: whatever the page shows now comes
# from the organ's saved state. SIGTERM ends it, which saves again. ---
rm -rf "$home/tmp" && mkdir -p "$home/tmp"
start_app standalone-e2e-restart.png
kill -TERM "$app_pid"
expect_exit "SIGTERM"
mapfile -t saved < <(node "$here/saved_state.js" "$settings" db10)
echo "saved after the restart: db10=${saved[0]} uicfg=${saved[1]:0:80}..."
[ "${saved[0]%%.*}" = "6" ] || fail "the upper 4' drawbar did not survive the restart (${saved[0]})"
grep -q '"mode":"channels"' <<<"${saved[1]}" || fail "the play mode did not survive the restart: ${saved[1]}"

# --- Third run, closed the way a window manager closes a window: a WM_DELETE_WINDOW
# request, which must reach the organ even on this bare X server with no window manager. ---
start_app standalone-e2e-wm-close.png
window="$(xdotool search --all --pid "$app_pid" --name "^$client\$" | head -n 1)"
[ -n "$window" ] || fail "no window titled '$client'"
"$xclose" "$window" || fail "could not send the close request"
expect_exit "the window manager's close request"
mapfile -t saved < <(node "$here/saved_state.js" "$settings" db10)
[ "${saved[0]%%.*}" = "6" ] || fail "the state was not kept through a window manager's close (${saved[0]})"
echo "PASS"
