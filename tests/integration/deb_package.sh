#!/usr/bin/env bash
# tools/make-deb.sh packs the existing build into a Debian package: plug-in bundles under
# /usr/lib/lv2 and /usr/lib/vst3, Provides: lv2-plugin, lintian finds no error, and Depends names
# the package of every library the installed programs and plug-ins need, both those they link
# (resolved with ldd) and those they open by name while running (found in their own text).
# usage: deb_package.sh SOURCE_DIR BUILD
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/e2e_common.sh"
src="$1"; build="$(cd "$2" && pwd)"

e2e_tempdir work
deb="$(bash "$src/tools/make-deb.sh" --no-build --build "$build" --out "$work" 2>"$work/make-deb.err" | tail -n 1)"
[ -f "$deb" ] || { cat "$work/make-deb.err"; fail "make-deb.sh built no package"; }
case "$(basename "$deb")" in
    maltrey-vodivu-organ_*_amd64.deb) ;;
    *) fail "unexpected package name $(basename "$deb")" ;;
esac

contents="$(dpkg-deb --contents "$deb")" || fail "dpkg-deb cannot read $deb"
for path in "./usr/lib/lv2/Maltrey Vodivu Organ.lv2/manifest.ttl" \
            "./usr/lib/lv2/Maltrey Vodivu Organ.lv2/libMaltrey Vodivu Organ.so" \
            "./usr/lib/vst3/Maltrey Vodivu Organ.vst3/Contents/x86_64-linux/Maltrey Vodivu Organ.so" \
            ./usr/bin/maltrey-vodivu-organ ./usr/bin/organ-make-samples; do
    grep -qF " $path" <<<"$contents" || fail "the package does not hold $path"
done

[ "$(dpkg-deb -f "$deb" Provides)" = lv2-plugin ] || fail "Provides is '$(dpkg-deb -f "$deb" Provides)'"
depends="$(dpkg-deb -f "$deb" Depends)"
# Each alternative of each entry, as a bare package name.
declare -A inDepends
while read -r name; do inDepends[$name]=1; done < <(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')

dpkg-deb -x "$deb" "$work/root" || fail "cannot unpack $deb"
# Every library use as "SONAME<TAB>FILE<TAB>HOW": linked ones as ldd resolves them, and those
# opened by name, found as a library file name in an object's own strings that it does not link.
uses="$work/uses.txt"
: >"$uses"
declare -A onSystem
while read -r name rest; do
    case "$name" in lib*) [ -n "${onSystem[$name]:-}" ] || onSystem[$name]="${rest##* }" ;; esac
done < <(ldconfig -p | grep 'x86-64')
while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    declare -A needed=()
    while read -r lib; do needed[$lib]=1; done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    while read -r lib _ path _; do
        [ -n "${needed[$lib]:-}" ] && printf '%s\t%s\tlinked by %s\n' "$lib" "$path" "${f#"$work/root"}" >>"$uses"
    done < <(ldd "$f" 2>/dev/null | grep '=> /')
    while read -r lib; do
        [ -z "${needed[$lib]:-}" ] || continue
        # A name not on this system is another platform's library.
        [ -n "${onSystem[$lib]:-}" ] && printf '%s\t%s\topened by name by %s\n' "$lib" "${onSystem[$lib]}" "${f#"$work/root"}" >>"$uses"
    done < <(strings -n 6 "$f" | grep -xE 'lib[A-Za-z0-9_+-]+\.so(\.[0-9]+)*' | sort -u)
    unset needed
done < <(find "$work/root" -type f -print0)

# The package holding each file, through symlinks (libz.so.1 -> libz.so.1.2.13) and with or
# without the /usr the merged file system adds; one dpkg query for all of them.
declare -A realOf owner
while IFS=$'\t' read -r _ path _; do
    [ -n "${realOf[$path]:-}" ] && continue
    real="$(readlink -f "$path")"
    realOf[$path]="$(dirname "$path")/$(basename "$real")"
done <"$uses"
while IFS= read -r line; do
    case "$line" in diversion*) continue ;; esac
    owner[${line#*: }]="${line%%:*}"
done < <(for p in "${realOf[@]}"; do printf '%s\n%s\n' "$p" "$(readlink -f "$p")"; done | sort -u \
             | xargs -d '\n' dpkg -S 2>/dev/null)

missing=()
checked=0
while IFS=$'\t' read -r lib path how; do
    p="${realOf[$path]}"
    pkg="${owner[$p]:-${owner[$(readlink -f "$p")]:-}}"
    [ -n "$pkg" ] || { missing+=("$lib (no package holds $p)"); continue; }
    checked=$((checked + 1))
    [ -n "${inDepends[$pkg]:-}" ] || missing+=("$pkg ($lib, $how)")
done <"$uses"
[ $checked -gt 20 ] || fail "only $checked libraries checked: the scan is broken"
if [ ${#missing[@]} -gt 0 ]; then
    printf 'not in Depends: %s\n' "${missing[@]}" | sort -u
    echo "Depends: $depends"
    fail "Depends misses libraries the package needs"
fi
cut -f1,3 "$uses" | sed "s, by /.*,," | sort -u | grep "by name" | sed "s/^/  /"
echo "Depends covers $checked library uses: $depends"

lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1
status=$?
cat "$work/lintian.txt"
[ $status -eq 0 ] || fail "lintian reports errors"
echo "PASS"
