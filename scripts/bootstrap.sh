#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the test peers need.
# Idempotent: asks apt only for what is missing, and runs `apt-get update` only then.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake make pkg-config git ca-certificates
  # libraries
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin libgl-dev
  nlohmann-json3-dev libpcre2-dev libcurl4-openssl-dev libasio-dev libicu-dev
  libsodium-dev libbrotli-dev brotli libsystemd-dev
  libxcb1-dev libxcb-ewmh-dev libxcb-res0-dev libatspi2.0-dev at-spi2-core libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  # test peers and harness
  xvfb xauth dbus dbus-x11 openssl trayer chromium vlc-bin vlc-plugin-base mpv mpv-mpris ffmpeg minisign
  jwm xdotool wmctrl x11-utils firefox-esr vlc-plugin-qt gnome-keyring libsecret-tools desktop-file-utils
  clang libclang-rt-14-dev python3-guessit
  # fuzzing: clang 16 (the first that compiles libstdc++'s <expected>) and its libFuzzer
  clang-16 libclang-rt-16-dev
  # artwork
  librsvg2-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo_cmd=()
  else
    sudo_cmd=(sudo)
  fi

  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests' node modules (playwright-core, pinned by its lock file), installed when they
# are missing or older than the lock file. They drive the Chromium above and download no browser.
pages_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/pages"
if [ "$pages_dir/package-lock.json" -nt "$pages_dir/node_modules/.package-lock.json" ]; then
  echo "bootstrap: installing the page tests' node modules" >&2
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$pages_dir" --no-audit --no-fund
fi
