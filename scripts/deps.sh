#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with.
# Idempotent: when everything is present it prints nothing and touches no package list.
set -euo pipefail

packages=(
  # build and test toolchain
  # clang-16 builds coroutines correctly; g++ 12 destroys some awaited temporaries twice
  cmake ninja-build clang-16 libclang-rt-16-dev g++ pkg-config
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # desktop shell, keychain and tray
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev libsecret-1-dev libdbusmenu-glib-dev fonts-dejavu-core
  # the dashboard's emoji (the promotion card's ✨)
  fonts-noto-color-emoji
  # tools the platform layer drives
  procps lsof
  # the end-to-end tests and stress scripts ask the ports from outside
  curl iproute2
  # headless display, session bus and keyring for the tests
  xvfb xauth x11-utils dbus dbus-x11 libglib2.0-bin gnome-keyring libsecret-tools imagemagick
  # page tests
  chromium
  # the Debian package (scripts/package.sh) and its checks
  dpkg-dev file lintian desktop-file-utils
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# Node.js may come from another repository; Debian's nodejs and npm only fill a gap.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The sidecar's npm packages, pinned by its lockfile.
if [[ -x "$(dirname "$0")/sidecar-deps.sh" ]]; then
  "$(dirname "$0")/sidecar-deps.sh"
fi

# The page tests' npm packages, pinned by their lockfile.
if [[ -x "$(dirname "$0")/page-test-deps.sh" ]]; then
  "$(dirname "$0")/page-test-deps.sh"
fi
