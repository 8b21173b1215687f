#!/usr/bin/env bash
# Installs the Debian packages Halvern needs, only those missing. Safe to run again.
# usage: scripts/install-deps.sh [app|test]
set -euo pipefail

BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libcurl4-openssl-dev
  libre2-dev nlohmann-json3-dev libfmt-dev uuid-dev libicu-dev
  fonts-ebgaramond bubblewrap
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  ripgrep xdotool desktop-file-utils appstream dpkg-dev file lintian man-db
  chromium nodejs locales
  clang-16 libclang-rt-16-dev
)

wanted=("${BUILD_PACKAGES[@]}")
if [[ "${1:-app}" == "test" ]]; then
  wanted+=("${TEST_PACKAGES[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# Some builds of the nodejs package bring npm along and conflict with Debian's npm package:
# ask for npm only where no npm is found.
if [[ "${1:-app}" == "test" ]] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi
if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=()
if [[ "$(id -u)" != 0 ]]; then
  SUDO=(sudo)
fi
echo "Installing: ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
