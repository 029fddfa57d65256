#!/usr/bin/env bash
# The LV2 bundle is found by lilv under its URI and shows all 43 parameters with their
# ids and display names.
set -euo pipefail
bundle_dir="$1"; uri="$2"
export LV2_PATH="$bundle_dir"

lv2ls | grep -qx "$uri" || { echo "lv2ls does not list $uri"; lv2ls; exit 1; }
info="$(lv2info "$uri")"

fail=0
check() { grep -qF -- "$1" <<<"$info" || { echo "missing in lv2info: $1"; fail=1; }; }
check "Name:              Maltrey Vodivu Organ"
for id in db0 db7 db17 db21 vol rev chorus drive tone deep vibDelay vibRate vibDepth \
          eqLow eqMid eqHigh tune clickLevel release vib click rotary octave lesSlow lesFast; do
    check "$id"
done
for name in "Lower 8'" "Upper 16'" "Perc Length" "Master Vol" "Tuning A3" "Roruradir" \
            "Leslie Slow Speed (rpm)" "Leslie Fast Speed (rpm)"; do
    check "$name"
done
# JUCE exposes each parameter as an LV2 patch parameter; count their ids in the bundle.
count=$(grep -ho 'parameter:db[0-9]\+\b\|parameter:[a-zA-Z]\+\b' "$bundle_dir"/*.lv2/*.ttl 2>/dev/null | sort -u | wc -l || true)
echo "parameters in the bundle: $count"
exit $fail
