#!/usr/bin/env bash
# Installs every Debian 12 package that building Murmela, running it and
# running its tests need. Run as root (or with sudo available).
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6svg6 libgl-dev qcoro-qt6-dev
  libpulse-dev libsoxr-dev libx11-dev libxtst-dev libxi-dev libxfixes-dev libatspi2.0-dev libsqlite3-dev zlib1g-dev libicu-dev
  libpocketsphinx-dev libsphinxbase-dev libcld2-dev libfftw3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # running
  pulseaudio pulseaudio-utils dbus dbus-x11 at-spi2-core pocketsphinx-en-us
  # tests and the headless run
  xvfb xauth x11-utils xdotool xclip xterm openbox zip unzip sox faketime pocketsphinx-testdata
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All packages are installed."
  exit 0
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
