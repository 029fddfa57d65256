#!/usr/bin/env bash
# Renders a fixed set of scenes with organ-render and prints one md5 per scene, so a change that
# must not alter the sound (a refactoring, an optimisation) can be checked byte for byte:
#   bash tools/render-scenes.sh [BUILD_DIR] > before.txt ... (change) ... > after.txt; diff
# Scenes: every effect on at 48 kHz / 256, 44.1 kHz / 100 and 48 kHz / 1024; the default
# registration and every drawbar out at 48 kHz / 256 and 44.1 kHz / 100. Key click is off in
# all of them: its noise is seeded afresh on every run, so a render with it never repeats.
# Keep ORGAN_RENDER_KEEP=DIR to keep the WAV files there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
render="$build/tools/organ-render/organ-render"
maker="$build/tools/make-demo-samples/organ-make-samples"
[ -x "$render" ] && [ -x "$maker" ] || { echo "render-scenes: build $build first" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out="${ORGAN_RENDER_KEEP:-$work}"
mkdir -p "$out"
"$maker" "$work/samples" > /dev/null

# Two manuals playing a few chords with the pedal, moving between them, and a held low note:
# upper manual on channel 1, lower on channel 2 (the organ's default channels).
python3 - "$work/scene.mid" <<'EOF'
import struct, sys
ticks = 480                       # per quarter note at the default 120 bpm: 0.5 s
events = []                       # (tick, bytes)
def note(t, dur, ch, key, vel=100):
    events.append((t, bytes([0x90 | ch, key, vel])))
    events.append((t + dur, bytes([0x80 | ch, key, 0])))
for i, chord in enumerate([(60, 64, 67), (62, 65, 69), (64, 67, 71, 74), (57, 60, 64)]):
    for k in chord:
        note(i * ticks * 2, ticks * 2 - 40, 0, k)
note(0, ticks * 8, 1, 48)
note(ticks * 2, ticks * 4, 1, 55)
events.append((ticks * 5, bytes([0xB0, 64, 127])))          # pedal down over the last chords
for k in (72, 76, 79, 84, 91):
    note(ticks * 5 + 60 * (k - 72), 120, 0, k)
events.append((ticks * 7, bytes([0xB0, 64, 0])))
events.sort(key=lambda e: e[0])
track, last = b"", 0
def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F)); n >>= 7
    return bytes(out)
for t, data in events:
    track += vlq(t - last) + data
    last = t
track += b"\x00\xFF\x2F\x00"
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks))
    f.write(b"MTrk" + struct.pack(">I", len(track)) + track)
EOF

every_drawbar=()
for i in $(seq 0 20); do every_drawbar+=(--set "db$i=8"); done
effects=(--set chorus=1 --set drive=0.6 --set vib=1 --set rev=0.5 --set eqLow=4 --set eqMid=-3
         --set eqHigh=5 --set rotary=2 --set tone=0.4 --set octave=1)

scene() {
    local name="$1" rate="$2" block="$3"; shift 3
    "$render" --samples "$work/samples" --midi "$work/scene.mid" --seconds 6 --rate "$rate" \
              --block "$block" --set click=0 "$@" --out "$out/$name.wav" > /dev/null 2>&1 \
        || { echo "render-scenes: scene $name failed" >&2; exit 1; }
    echo "$(md5sum < "$out/$name.wav" | cut -d' ' -f1)  $name"
}

scene effects-48000-256  48000 256  "${every_drawbar[@]}" "${effects[@]}"
scene effects-44100-100  44100 100  "${every_drawbar[@]}" "${effects[@]}"
scene effects-48000-1024 48000 1024 "${every_drawbar[@]}" "${effects[@]}"
scene defaults-48000-256 48000 256
scene defaults-44100-100 44100 100
scene every-48000-256    48000 256  "${every_drawbar[@]}"
scene every-44100-100    44100 100  "${every_drawbar[@]}"
