#!/usr/bin/env bash
# Sets the machine up, builds, installs the demo sample set when the default sample folder
# is missing or empty, and starts the organ: the standalone window when a display exists,
# otherwise organ-headless, which prints the page address to open in a browser.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORGAN_BUILD_DIR:-$root/build/release}"
mkdir -p "$root/build"

bash "$root/tools/build.sh"

# ORGAN_DEFAULT_SAMPLES, an absolute path, moves the default sample folder for the organ too.
samples="/opt/VELDRA/Maltrey Vodivu Organ/Samples"
case "${ORGAN_DEFAULT_SAMPLES:-}" in /*) samples="$ORGAN_DEFAULT_SAMPLES" ;; esac
if [ ! -d "$samples" ] || [ -z "$(ls -A "$samples" 2>/dev/null)" ]; then
    maker="$(find "$build" -type f -name organ-make-samples -perm -u+x | head -n 1)"
    if [ -n "$maker" ]; then
        echo "Installing the demo sample set into $samples"
        mkdir -p "$samples" 2>/dev/null || sudo mkdir -p "$samples"
        "$maker" "$samples" || sudo "$maker" "$samples"
    fi
fi

# The kernel lists sound cards itself; aplay (alsa-utils) is not part of the set-up.
if ! jack_lsp >/dev/null 2>&1 && ! grep -qE '^ *[0-9]+ ' /proc/asound/cards 2>/dev/null; then
    echo "No audio device found. For a silent test start a JACK server first:"
    echo "    jackd -d dummy -r 48000 &"
    echo "or connect a sound card; the organ carries on without audio meanwhile."
fi

if [ -n "${DISPLAY:-}" ]; then
    exec "$build/MaltreyVodivuOrgan_artefacts/Release/Standalone/Maltrey Vodivu Organ" "$@"
fi
headless="$(find "$build" -type f -name organ-headless -perm -u+x | head -n 1)"
echo "No display: starting organ-headless. Open the address it prints in a browser."
exec "$headless" "$@"
