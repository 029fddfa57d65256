#!/usr/bin/env bash
# The bundle's metadata checked against the installed LV2 vocabulary by lv2_validate (lv2-dev,
# with sord_validate from sordi): every property used where it may be, with objects of the
# kind it takes. Passes only when the validator reports no error at all.
# usage: lv2_validate.sh BUNDLE_DIR
set -uo pipefail
bundle="$1"
command -v sord_validate >/dev/null || { echo "FAIL: sord_validate missing (Debian package sordi)"; exit 1; }
mapfile -t files < <(find "$bundle" -maxdepth 1 -name '*.ttl' | sort)
[ "${#files[@]}" -ge 2 ] || { echo "FAIL: no Turtle files in $bundle"; exit 1; }
output="$(lv2_validate "${files[@]}" 2>&1)"
echo "$output"
summary="$(grep -E '^Found [0-9]+ errors' <<<"$output")"
[ -n "$summary" ] || { echo "FAIL: lv2_validate printed no summary"; exit 1; }
[[ "$summary" == "Found 0 errors"* ]] || { echo "FAIL: $summary"; exit 1; }
echo "PASS: $summary"
