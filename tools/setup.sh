#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the organ need.
# Idempotent and non-interactive; safe to run on every build.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  juce-modules-source
  libasound2-dev libjack-jackd2-dev jackd2
  libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxinerama-dev
  libxrandr-dev libxcursor-dev libxcomposite-dev libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libwebkit2gtk-4.0-dev
  libflac-dev libvorbis-dev libogg-dev zlib1g-dev libpng-dev libjpeg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev
  clang libclang-rt-14-dev
  libfftw3-dev libsoxr-dev
  lv2-dev sordi lilv-utils jalv liblilv-dev setbfree linux-perf
  ardour gdb file
  xvfb xauth x11-utils xdotool imagemagick sox
  chromium
  python3-numpy python3-pil fonts-dejavu-core
  help2man librsvg2-bin desktop-file-utils appstream lintian man-db
)

# The page tests need Node.js and npm; use the machine's own when it has them.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks whether to enable realtime priority; answer for it.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
