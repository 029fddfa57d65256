#!/usr/bin/env bash
# Builds the Debian package maltrey-vodivu-organ_<version>_<arch>.deb from the release build:
# the install rules lay the files out under /usr, and dpkg-deb packs them.
#   make-deb.sh [--build DIR] [--out DIR] [--no-build] [--lintian]
# --build: the build folder (default build/release); --out: where the package goes (default: the
# build folder); --no-build: package what the build folder holds as it is; --lintian: check the
# package with lintian afterwards and fail on any error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"; out=""; doBuild=1; runLintian=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) [ $# -ge 2 ] || { echo "make-deb.sh: --build needs a folder" >&2; exit 2; }; build="$2"; shift ;;
        --out) [ $# -ge 2 ] || { echo "make-deb.sh: --out needs a folder" >&2; exit 2; }; out="$2"; shift ;;
        --no-build) doBuild=0 ;;
        --lintian) runLintian=1 ;;
        -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "make-deb.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done
out="${out:-$build}"
mkdir -p "$out"

if [ $doBuild -eq 1 ]; then
    # Installing builds nothing; the install script knows which targets the package needs.
    if [ ! -f "$build/build.ninja" ]; then
        ORGAN_BUILD_DIR="$build" bash "$root/tools/build.sh"
    else
        cmake --build "$build" --target MaltreyVodivuOrgan_LV2 MaltreyVodivuOrgan_VST3 MaltreyVodivuOrgan_Standalone \
            organ-headless organ-render organ-make-samples organ-webview organ_icon_png organ_man_pages
    fi
fi

name=maltrey-vodivu-organ
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "make-deb.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch="$(dpkg --print-architecture)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pkg="$work/root"
DESTDIR="$pkg" cmake --install "$build" --prefix /usr >/dev/null

# What Debian expects of a binary package: stripped objects, compressed manuals, the copyright
# and changelog in the package's doc folder, and nothing writable by others.
elfFiles=()
while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then elfFiles+=("$f"); fi
done < <(find "$pkg" -type f -print0)
for f in "${elfFiles[@]}"; do
    case "$f" in
        *.so) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
        *) strip --remove-section=.comment --remove-section=.note "$f" ;;
    esac
done
find "$pkg/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

doc="$pkg/usr/share/doc/$name"
mkdir -p "$doc"
cat >"$doc/copyright" <<'EOF'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Maltrey Vodivu Organ
Upstream-Contact: VELDRA <https://maltrey.example>
Source: https://maltrey.example

Files: *
Copyright: 2026 VELDRA
License: other
 The authors have not published a licence for this program yet; until they do, all rights
 are reserved by them. It is built on JUCE 7 (as packaged by Debian, under the GPL-3).
EOF
{
    echo "$name ($version) unstable; urgency=medium"
    echo
    echo "  * Package built from the project's release build."
    echo
    echo " -- VELDRA <packages@maltrey.example>  $(date -R -u -d "@$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)")"
} | gzip -9n >"$doc/changelog.gz"

# Libraries the programs and plug-ins link, from dpkg-shlibdeps (needs a debian/control to read).
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/src/debian/control"
shlibs="$(cd "$work/src" && dpkg-shlibdeps -O --warnings=0 "${elfFiles[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$shlibs" ] || { echo "make-deb.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

# Libraries the framework opens by name while running, which no link records:
#   libjack.so.0        the JACK audio and MIDI driver (the standalone and organ-headless)
#   libX11, libXext, libXcursor, libXinerama, libXrandr, libXss
#                       the window system, loaded when a window (the editor) first opens
byName=("libjack-jackd2-0 | libjack-0.125" libx11-6 libxext6 libxcursor1 libxinerama1 libxrandr2 libxss1)
depends="$shlibs"
for dep in "${byName[@]}"; do
    first="${dep%% *}"
    # dpkg-shlibdeps' entry wins where it names the package already (it carries a version).
    if ! printf '%s\n' "$shlibs" | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//' | grep -qx "$first"; then
        depends="$depends, $dep"
    fi
done

installedSize="$(du -sk --apparent-size "$pkg" | cut -f1)"
mkdir -p "$pkg/DEBIAN"
cat >"$pkg/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: VELDRA <packages@maltrey.example>
Installed-Size: $installedSize
Depends: $depends
Recommends: jackd2
Provides: lv2-plugin
Section: sound
Priority: optional
Homepage: https://maltrey.example
Description: two-manual drawbar organ (LV2, VST3 and standalone)
 A playable two-manual drawbar organ that turns MIDI into stereo organ sound
 from recorded WAV samples: nine drawbars per manual, percussion, vibrato and
 chorus, rotary speaker, drive, equaliser and reverb.
 .
 This package holds the LV2 and VST3 plug-ins, the standalone application
 with its menu entry, organ-headless (the organ with its page served to a
 browser), organ-render (offline rendering of MIDI files) and
 organ-make-samples, which writes the demo sample set into a folder.
EOF
(cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
find "$pkg" -type d -exec chmod 755 {} +
find "$pkg" -type f -exec chmod go-w {} +
chmod 644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"

if [ $runLintian -eq 1 ]; then
    lintian --fail-on error --tag-display-limit 0 "$deb"
fi
