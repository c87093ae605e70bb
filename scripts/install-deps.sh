#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need.
# Idempotent: when everything is already there it only checks and returns.
set -euo pipefail

packages=(
    # toolchain, and the formatter the tests check the sources with
    build-essential cmake ninja-build pkg-config git clang-format
    # Qt 6
    qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools
    qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libqt6opengl6-dev libgl-dev libxkbcommon-dev
    libxcb1-dev
    # device, crypto, network, storage
    libplist-dev libimobiledevice-dev libusbmuxd-dev libssl-dev openssl
    libcurl4-openssl-dev libsqlite3-dev libjsoncpp-dev
    # test tools and cross-checks
    sqlite3 python3 poppler-utils libxml2-utils xvfb xauth fonts-dejavu-core
    libimobiledevice-utils xdotool x11-utils imagemagick
    # the chat bubbles draw emoji as characters: a colour emoji font
    fonts-noto-color-emoji
    # Open Database Folder, View Cache Files and the links open through xdg-open
    xdg-utils
    # benchmarks
    libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
else
    echo "install-deps: these packages are missing and I am not root (and there is no sudo): ${missing[*]}" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A machine that has never installed anything has no package lists yet; refresh
# them when they are missing or when a package cannot be found in them.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ] \
    || ! apt-cache show "${missing[@]}" >/dev/null 2>&1; then
    "${SUDO[@]}" apt-get update -q
fi
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
