#!/usr/bin/env bash
# tools/install.sh --user puts the organ where hosts and the desktop look in a user's HOME, and
# --uninstall --user takes exactly that away again: the HOME is as it was before, down to the
# folders, including what was there already (another plug-in, another menu entry).
# usage: install_user.sh SOURCE_DIR BUILD URI
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/e2e_common.sh"
src="$1"; build="$(cd "$2" && pwd)"; uri="$3"

e2e_tempdir top
# A space in the path, as a user's name may give it: the menu entry must still run the program.
home="$top/home of a user"
mkdir -p "$home/.lv2/other.lv2" "$home/.local/share/applications" "$home/.local/bin"
echo "another plug-in" >"$home/.lv2/other.lv2/manifest.ttl"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' >"$home/.local/share/applications/other.desktop"
chmod 700 "$home/.local/bin"

snapshot() {
    (cd "$home" && find . -printf '%y %m %p\n' | sort && find . -type f -exec md5sum {} + | sort -k2)
}
snapshot >"$top/before.txt"

install_user() {
    HOME="$home" bash "$src/tools/install.sh" --user --no-build --build "$build" >"$top/install.log" 2>&1 \
        || { cat "$top/install.log"; fail "install.sh --user failed"; }
}
# Twice: a second install replaces the first and must still be undone by one uninstall.
install_user
install_user

appId=example.veldra.maltreyvodivuorgan
for f in ".lv2/Maltrey Vodivu Organ.lv2/manifest.ttl" \
         ".vst3/Maltrey Vodivu Organ.vst3/Contents/x86_64-linux/Maltrey Vodivu Organ.so" \
         .local/bin/maltrey-vodivu-organ .local/bin/organ-render .local/bin/organ-headless \
         .local/libexec/maltrey-vodivu-organ/organ-webview \
         ".local/share/applications/$appId.desktop" ".local/share/icons/hicolor/scalable/apps/$appId.svg" \
         ".local/share/icons/hicolor/256x256/apps/$appId.png" ".local/share/metainfo/$appId.metainfo.xml"; do
    [ -f "$home/$f" ] || fail "install.sh --user did not install ~/$f"
done

# LV2 hosts search ~/.lv2 by default.
HOME="$home" LV2_PATH="$home/.lv2" lv2ls | grep -qxF "$uri" || fail "lv2ls does not find the organ in ~/.lv2"

# The menu entry runs the installed program by its full path, quoted for the space.
entry="$home/.local/share/applications/$appId.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects the installed entry"
execLine="$(sed -n 's/^Exec=//p' "$entry")"
[ "$execLine" = "\"$home/.local/bin/maltrey-vodivu-organ\"" ] || fail "menu entry runs $execLine"

HOME="$home" bash "$src/tools/install.sh" --uninstall --user >"$top/uninstall.log" 2>&1 \
    || { cat "$top/uninstall.log"; fail "install.sh --uninstall --user failed"; }
snapshot >"$top/after.txt"
diff -u "$top/before.txt" "$top/after.txt" || fail "the HOME differs after uninstall (above: - before, + after)"

# Nothing left to remove is an error, not a silent success.
if HOME="$home" bash "$src/tools/install.sh" --uninstall --user >/dev/null 2>&1; then
    fail "a second uninstall claims to have removed something"
fi
echo "install.sh --user installs, and --uninstall --user leaves HOME as it was"
echo "PASS"
