#!/usr/bin/env bash
# Installs every Debian and npm package the project builds, tests and runs with. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # portable libraries
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libssl-dev libbrotli-dev brotli
  # media
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev
  libturbojpeg0-dev libsoxr-dev
  # platform backends
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxdamage-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libkeybinder-3.0-dev libsecret-1-dev libpulse-dev libarchive-dev
  # the link handler's registration with the desktop
  xdg-utils
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-xserver-utils xdotool trayer pulseaudio pulseaudio-utils
  dbus dbus-x11 gnome-keyring libsecret-tools ffmpeg procps time
  # the page tests drive the pages in WebKitGTK through its WebDriver
  webkit2gtk-driver
  # a compositing manager, for the island drawn with one and without
  xcompmgr
  # the SVG loader that draws symbolic tray icons (the tray hosts' tests load them as a panel does)
  librsvg2-common
  # the desktop tests' stand-in web browser
  curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine image brings its own Node.js and npm; Debian's would conflict with them.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f web/package-lock.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund)
  fi
fi
