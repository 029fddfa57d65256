#!/usr/bin/env bash
# The install rules: `cmake --install` with DESTDIR into a prefix, and what hosts and desktops
# then find there. Each part installs afresh into a folder of its own.
# usage: install_check.sh BUILD PART [ARGS...]
#   layout                             every file under the prefix, nothing outside it
#   hosts URI PROBE VST3_INFO           lilv lists the installed LV2 plug-in, jalv plays it from
#                                      there; the installed VST3 loads where lib/vst3 says
#   standalone                         the standalone starts from the prefix's bin, by name
#   desktop                            the menu entry and AppStream files validate and agree
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/e2e_common.sh"
build="$(cd "$1" && pwd)"; part="$2"; shift 2

# A prefix that does not exist on this machine: a rule that ignores DESTDIR or the prefix
# writes somewhere else, and the layout part sees it.
prefix=/opt/organ-install-test-$$
e2e_tempdir dest
DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$dest.log" 2>&1 \
    || { cat "$dest.log"; rm -f "$dest.log"; fail "cmake --install failed"; }
rm -f "$dest.log"
[ ! -e "$prefix" ] || fail "the install wrote to $prefix itself, not below DESTDIR"
P="$dest$prefix"
appId=example.veldra.maltreyvodivuorgan
lv2Bundle="$P/lib/lv2/Maltrey Vodivu Organ.lv2"
vst3Object="$P/lib/vst3/Maltrey Vodivu Organ.vst3/Contents/x86_64-linux/Maltrey Vodivu Organ.so"

layout_test() {
    local outside
    outside="$(find "$dest" -mindepth 1 \( -type f -o -type l \) | grep -v "^$P/" || true)"
    [ -z "$outside" ] || fail "installed outside the prefix: $outside"
    local expected=(
        "lib/lv2/Maltrey Vodivu Organ.lv2/manifest.ttl"
        "lib/lv2/Maltrey Vodivu Organ.lv2/dsp.ttl"
        "lib/lv2/Maltrey Vodivu Organ.lv2/libMaltrey Vodivu Organ.so"
        "lib/lv2/Maltrey Vodivu Organ.lv2/organ-webview"
        "lib/vst3/Maltrey Vodivu Organ.vst3/Contents/x86_64-linux/Maltrey Vodivu Organ.so"
        "lib/vst3/Maltrey Vodivu Organ.vst3/Contents/x86_64-linux/organ-webview"
        "bin/maltrey-vodivu-organ" "bin/organ-headless" "bin/organ-render" "bin/organ-make-samples"
        "libexec/maltrey-vodivu-organ/organ-webview"
        "share/applications/$appId.desktop"
        "share/icons/hicolor/scalable/apps/$appId.svg"
        "share/icons/hicolor/256x256/apps/$appId.png"
        "share/metainfo/$appId.metainfo.xml"
        "share/metainfo/$appId.lv2.metainfo.xml"
        "share/metainfo/$appId.vst3.metainfo.xml"
        "share/man/man1/maltrey-vodivu-organ.1" "share/man/man1/organ-render.1"
        "share/man/man1/organ-headless.1" "share/man/man1/organ-make-samples.1"
    )
    local f missing=0
    for f in "${expected[@]}"; do
        [ -f "$P/$f" ] || { echo "missing: $f"; missing=1; }
        case "$f" in bin/*|libexec/*|*organ-webview) [ -x "$P/$f" ] || { echo "not executable: $f"; missing=1; } ;; esac
    done
    [ $missing -eq 0 ] || fail "the install is incomplete"

    # The bundle as hosts must see it: the build's corrected metadata, not the generator's.
    cmp -s "$lv2Bundle/dsp.ttl" "$build/MaltreyVodivuOrgan_artefacts/Release/LV2/Maltrey Vodivu Organ.lv2/dsp.ttl" \
        || fail "the installed dsp.ttl differs from the build's corrected one"

    local size
    size="$(identify -format '%wx%h' "$P/share/icons/hicolor/256x256/apps/$appId.png")" || fail "PNG icon unreadable"
    [ "$size" = 256x256 ] || fail "the 256x256 icon is $size"

    # Each man page documents its program's options, as the program's --help gives them.
    local entry program option
    for entry in organ-render:--print-params organ-headless:--no-audio organ-make-samples:--default; do
        program="${entry%%:*}"; option="${entry#*:}"
        MANWIDTH=120 man -l "$P/share/man/man1/$program.1" 2>/dev/null | grep -q -- "$option" \
            || fail "man page of $program does not mention $option"
    done
    echo "install layout: ${#expected[@]} files in place under the prefix, nothing outside it"
}

hosts_test() {
    local uri="$1" probe="$2" vst3Info="$3"
    export LV2_PATH="$P/lib/lv2"
    lv2ls | grep -qxF "$uri" || { lv2ls; fail "lv2ls with LV2_PATH=$LV2_PATH does not list $uri"; }
    lv2info "$uri" >"$dest/lv2info.txt" 2>&1 || { cat "$dest/lv2info.txt"; fail "lv2info failed"; }
    grep -q "Maltrey%20Vodivu%20Organ.lv2\|Maltrey Vodivu Organ.lv2" "$dest/lv2info.txt" \
        && grep -qF "$dest" "$dest/lv2info.txt" \
        || { cat "$dest/lv2info.txt"; fail "lv2info does not show the installed bundle"; }

    # jalv plays the installed plug-in from the default sample folder, filled by the installed
    # organ-make-samples.
    ensure_jack
    ensure_samples "$P/bin/organ-make-samples"
    local home; e2e_tempdir home
    export HOME="$home"
    local client="organ-installed-$$" fifo="$home/jalv-stdin"
    mkfifo "$fifo" && exec 3<>"$fifo"
    jalv -x -n "$client" "$uri" <"$fifo" >"$home/jalv.log" 2>&1 &
    local jalvPid=$!
    e2e_track $jalvPid
    wait_for 30 jack_has_port "^$client:.*" || { cat "$home/jalv.log"; fail "jalv never registered its ports"; }
    grep -qF "$lv2Bundle/libMaltrey Vodivu Organ.so" "/proc/$jalvPid/maps" \
        || fail "jalv did not load the plug-in from the installed bundle"
    local outs midiIn
    mapfile -t outs < <(jack_ports "$client" output audio)
    midiIn="$(jack_ports "$client" input midi | head -n 1)"
    [ "${#outs[@]}" -ge 2 ] && [ -n "$midiIn" ] || fail "jalv has no stereo output or MIDI input"
    local level=-200
    for _ in $(seq 20); do
        "$probe" -n "organ-probe-$$" -c "${outs[0]}" -c "${outs[1]}" -m "$midiIn" -s 0.6 -w 100 \
            -e "0 90 3c 64" -e "0.5 80 3c 00" >"$home/levels.txt" || fail "probe failed"
        level="$(level_between "$home/levels.txt" 0.2 0.5)"
        db_at_least "$level" -50 && break
        sleep 0.5
    done
    echo "installed LV2 in jalv: note at $level dBFS"
    db_at_least "$level" -50 || fail "the installed plug-in stays silent in jalv ($level dBFS)"

    # VST3 hosts look in lib/vst3 for BUNDLE.vst3/Contents/<arch>-linux/BUNDLE.so; the checker
    # loads it there as a host does.
    [ -f "$vst3Object" ] || fail "no VST3 object at $vst3Object"
    "$vst3Info" "$vst3Object" >"$dest/vst3.txt" 2>&1 || { cat "$dest/vst3.txt"; fail "the installed VST3 did not load"; }
    echo "installed VST3 loads from lib/vst3"
}

standalone_test() {
    [ -n "${DISPLAY:-}" ] || fail "no display"
    ensure_jack
    local home; e2e_tempdir home
    write_jack_settings "$home"
    # Started by name through PATH, from another folder, as a menu or a shell starts it.
    (cd "$home" && HOME="$home" PATH="$P/bin:$PATH" exec maltrey-vodivu-organ) >"$home/standalone.log" 2>&1 &
    local pid=$!
    e2e_track $pid
    wait_for 30 jack_has_port "^Maltrey Vodivu Organ:" || { cat "$home/standalone.log"; fail "no JACK ports from the installed standalone"; }
    [ "$(readlink "/proc/$pid/exe")" = "$P/bin/maltrey-vodivu-organ" ] || fail "the running program is not the installed one"
    # Its page runs in the installed helper, not in one the build tree still holds.
    local helper=""
    wait_for 30 pgrep -P $pid -f organ-webview || { cat "$home/standalone.log"; fail "the standalone started no web view helper"; }
    helper="$(pgrep -P $pid -f organ-webview | head -n 1)"
    local helperFile; helperFile="$(readlink "/proc/$helper/exe")"
    [ "$helperFile" = "$P/libexec/maltrey-vodivu-organ/organ-webview" ] || fail "the helper runs from $helperFile"
    wait_for 15 bash -c "xwininfo -root -tree | grep -q '\"Maltrey Vodivu Organ\"'" || fail "no window titled 'Maltrey Vodivu Organ'"
    kill -TERM $pid
    wait_for 10 bash -c "! kill -0 $pid" || fail "still running 10 s after SIGTERM"
    echo "installed standalone: started by name from $P/bin, helper from libexec, window shown, clean exit"
}

desktop_test() {
    local entry="$P/share/applications/$appId.desktop"
    desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"
    local f
    for f in "$P/share/metainfo/"*.xml; do
        appstreamcli validate --no-net --pedantic "$f" >"$dest/appstream.txt" 2>&1 \
            || { cat "$dest/appstream.txt"; fail "appstreamcli rejects $(basename "$f")"; }
        grep -q '^ *[EW]:' "$dest/appstream.txt" && { cat "$dest/appstream.txt"; fail "appstreamcli warns about $(basename "$f")"; }
    done
    # The pieces must point at each other: the command the menu runs, the icon it shows, and the
    # launchable and add-ons AppStream names.
    local exec icon
    exec="$(sed -n 's/^Exec=//p' "$entry")"
    icon="$(sed -n 's/^Icon=//p' "$entry")"
    [ -x "$P/bin/$exec" ] || fail "the menu entry runs '$exec', which is not in the prefix's bin"
    [ -f "$P/share/icons/hicolor/scalable/apps/$icon.svg" ] && [ -f "$P/share/icons/hicolor/256x256/apps/$icon.png" ] \
        || fail "no icon files named $icon"
    grep -qF "<launchable type=\"desktop-id\">$appId.desktop</launchable>" "$P/share/metainfo/$appId.metainfo.xml" \
        || fail "the metainfo does not launch $appId.desktop"
    local format
    for format in lv2 vst3; do
        grep -qF "<extends>$appId</extends>" "$P/share/metainfo/$appId.$format.metainfo.xml" \
            || fail "the $format add-on does not extend $appId"
    done
    echo "desktop entry and AppStream files validate and agree"
}

case "$part" in
    layout) layout_test ;;
    hosts) hosts_test "$@" ;;
    standalone) standalone_test ;;
    desktop) desktop_test ;;
    *) fail "unknown part $part" ;;
esac
echo "PASS"
