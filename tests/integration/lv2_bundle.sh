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
# This lilv's lv2info lists ports only; the parameters are LV2 patch parameters in the
# bundle's dsp.ttl: "plug:<id> a lv2:Parameter ; rdfs:label "<display name>"".
ttl="$(cat "$bundle_dir"/*.lv2/dsp.ttl)"
expected=(
  "db0|Lower 8'" "db1|Lower 4'" "db2|Lower 2 2/3'" "db3|Lower 2'" "db4|Lower 1 3/5'"
  "db5|Lower 1 1/3'" "db6|Lower 1'" "db7|Upper 16'" "db8|Upper 8'" "db9|Upper 5 1/3'"
  "db10|Upper 4'" "db11|Upper 2 2/3'" "db12|Upper 2'" "db13|Upper 1 3/5'" "db14|Upper 1 1/3'"
  "db15|Upper 1'" "db16|Upper 4/5'" "db17|Upper 2/3'" "db18|Perc 4'" "db19|Perc 2'"
  "db20|Perc 2 2/3'" "db21|Perc Length" "vol|Master Vol" "rev|Reverb" "chorus|Chorus"
  "drive|Tube Drive" "tone|Tone" "deep|Leslie Deep" "vibDelay|Vibrato Delay"
  "vibRate|Vibrato Rate" "vibDepth|Vibrato Depth" "eqLow|EQ Low" "eqMid|EQ Mid"
  "eqHigh|EQ High" "tune|Tuning A3" "clickLevel|Key Click Level" "release|Release"
  "vib|Vibrato" "click|Key Click" "rotary|Roruradir" "octave|Octave"
  "lesSlow|Leslie Slow Speed (rpm)" "lesFast|Leslie Fast Speed (rpm)"
)
for row in "${expected[@]}"; do
    id="${row%%|*}"; name="${row#*|}"
    block="$(awk -v want="plug:$id" 'NF == 1 && $1 == want { on = 1; next } on && /^$/ { exit } on' <<<"$ttl")"
    grep -q "a lv2:Parameter" <<<"$block" && grep -qF "rdfs:label \"$name\"" <<<"$block" \
        || { echo "parameter $id \"$name\" missing from dsp.ttl"; fail=1; }
done
count=$(grep -c "a lv2:Parameter" <<<"$ttl")
[ "$count" -eq 43 ] || { echo "expected 43 parameters, found $count"; fail=1; }
echo "lv2: $uri listed, $count parameters"
exit $fail
