#!/usr/bin/env bash
# Installs the organ where hosts and desktops look for it, or removes exactly that again.
#   install.sh [--prefix P]          system-wide: plug-ins in P/lib/lv2 and P/lib/vst3, programs in
#                                    P/bin, menu entry and icons in P/share (P: /usr/local)
#   install.sh --user                for this user only: ~/.lv2, ~/.vst3, ~/.local/bin, ~/.local/share
#   install.sh --uninstall [--user | --prefix P]
# Options: --build DIR (default build/release), --no-build (install what DIR holds as it is).
# Every file and every folder the install creates is listed in a manifest next to the menu entry's
# data (.../share/maltrey-vodivu-organ/install-manifest.txt), which uninstall reads; installing
# again first removes what the last install put there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

user=0; uninstall=0; prefix=/usr/local; build="$root/build/release"; doBuild=1
while [ $# -gt 0 ]; do
    case "$1" in
        --user) user=1 ;;
        --uninstall) uninstall=1 ;;
        --prefix) [ $# -ge 2 ] || { echo "install.sh: --prefix needs a folder" >&2; exit 2; }; prefix="$2"; shift ;;
        --build) [ $# -ge 2 ] || { echo "install.sh: --build needs a folder" >&2; exit 2; }; build="$2"; shift ;;
        --no-build) doBuild=0 ;;
        -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "install.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done

if [ $user -eq 1 ]; then
    [ -n "${HOME:-}" ] && [ -d "$HOME" ] || { echo "install.sh: HOME is not a folder" >&2; exit 1; }
    home="$(cd "$HOME" && pwd)"
    lv2Dir="$home/.lv2"; vst3Dir="$home/.vst3"; base="$home/.local"
    roots=("$lv2Dir" "$vst3Dir" "$base")
else
    case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac
    prefix="${prefix%/}"
    base="$prefix"; lv2Dir="$prefix/lib/lv2"; vst3Dir="$prefix/lib/vst3"
    roots=("$prefix")
fi
manifest="$base/share/maltrey-vodivu-organ/install-manifest.txt"

# Writing into a system prefix needs root; everything else runs as the caller.
SUDO=""
if [ "$(id -u)" -ne 0 ] && [ $user -eq 0 ]; then
    probe="$base"
    while [ ! -e "$probe" ]; do probe="$(dirname "$probe")"; done
    [ -w "$probe" ] || SUDO="sudo"
fi

# A path from the manifest is removed only when it lies inside the folders this mode installs
# into, so an edited or damaged manifest cannot make uninstall delete anything else.
insideRoots() {
    local path="$1" r
    case "$path" in *'/../'*|*'/./'*|*/..|*/.) return 1 ;; esac
    for r in "${roots[@]}"; do
        case "$path" in "$r"|"$r"/*) return 0 ;; esac
    done
    return 1
}

removeInstalled() {
    [ -f "$manifest" ] || return 0
    local kind path dirs=()
    while IFS=' ' read -r kind path; do
        [ -n "$path" ] || continue
        insideRoots "$path" || { echo "install.sh: skipping $path (outside the install folders)" >&2; continue; }
        case "$kind" in
            file) if [ -f "$path" ] || [ -L "$path" ]; then $SUDO rm -f -- "$path"; fi ;;
            dir) dirs+=("$path") ;;
        esac
    done <"$manifest"
    $SUDO rm -f -- "$manifest"
    # Folders the install created, deepest first; one that now holds something else stays.
    local i
    for (( i=${#dirs[@]}-1; i>=0; i-- )); do
        $SUDO rmdir -- "${dirs[$i]}" 2>/dev/null || true
    done
    $SUDO rmdir -- "$(dirname "$manifest")" 2>/dev/null || true
}

if [ $uninstall -eq 1 ]; then
    [ -f "$manifest" ] || { echo "install.sh: nothing installed here (no $manifest)" >&2; exit 1; }
    removeInstalled
    echo "removed the organ installed under ${roots[*]}"
    exit 0
fi

if [ $doBuild -eq 1 ]; then
    if [ ! -f "$build/build.ninja" ]; then
        ORGAN_BUILD_DIR="$build" bash "$root/tools/build.sh"
    else
        targets=(MaltreyVodivuOrgan_LV2 MaltreyVodivuOrgan_VST3 MaltreyVodivuOrgan_Standalone
                 organ-headless organ-render organ-make-samples organ-webview)
        # The icon and the man pages exist as targets when their tools were found.
        for t in organ_icon_png organ_man_pages; do
            if grep -q "^build $t:" "$build/build.ninja"; then targets+=("$t"); fi
        done
        cmake --build "$build" --target "${targets[@]}"
    fi
fi

# CMake lays the files out under a staging prefix; they are then copied to this mode's folders.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null

# The menu entry starts the program by its full path: a desktop session's PATH need not
# include ~/.local/bin or the chosen prefix. Quoted as desktop entries quote an argument.
desktopFile="$stage/share/applications/example.veldra.maltreyvodivuorgan.desktop"
program="$(printf '%s' "$base/bin/maltrey-vodivu-organ" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
EXEC_LINE="Exec=\"$program\"" awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' \
    "$desktopFile" >"$stage/entry" && cat "$stage/entry" >"$desktopFile" && rm "$stage/entry"

removeInstalled

entries=()
makeDir() {
    # Records every folder it creates, outermost first, so uninstall can take them away again.
    local dir="$1" missing=()
    while [ ! -d "$dir" ]; do missing=("$dir" "${missing[@]}"); dir="$(dirname "$dir")"; done
    local d
    for d in "${missing[@]}"; do
        $SUDO mkdir -m 755 -- "$d"
        entries+=("dir $d")
    done
}

# copyTree FROM TO: every file below FROM to the same place below TO.
copyTree() {
    local from="$1" to="$2" rel
    [ -d "$from" ] || return 0
    while IFS= read -r -d '' rel; do
        rel="${rel#./}"
        if [ -d "$from/$rel" ]; then
            makeDir "$to/$rel"
        else
            makeDir "$(dirname "$to/$rel")"
            $SUDO cp -P --preserve=mode -- "$from/$rel" "$to/$rel"
            entries+=("file $to/$rel")
        fi
    done < <(cd "$from" && find . -mindepth 1 -print0 | sort -z)
}

copyTree "$stage/lib/lv2" "$lv2Dir"
copyTree "$stage/lib/vst3" "$vst3Dir"
for part in bin libexec share; do copyTree "$stage/$part" "$base/$part"; done

makeDir "$(dirname "$manifest")"
entries+=("file $manifest")
printf '%s\n' "${entries[@]}" | $SUDO tee "$manifest" >/dev/null

echo "installed: LV2 in $lv2Dir, VST3 in $vst3Dir, programs in $base/bin (manifest: $manifest)"
