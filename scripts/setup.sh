#!/usr/bin/env bash
# Installs whatever the build, the program and the tests need that this Debian 12 machine
# lacks. Safe to run again: it asks apt only for packages that are missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config zstd
    libssl-dev libgtest-dev libzstd-dev
    fuse3 libfuse3-dev
    qt6-base-dev libgl-dev
    clang-14 libclang-rt-14-dev
    xvfb xauth x11-utils xdotool openbox imagemagick
    fonts-liberation
    dpkg-dev lintian desktop-file-utils appstream libglib2.0-bin shared-mime-info
    strace bindfs
    disorderfs e2fsprogs
    python3 dbus-x11 dbus-daemon at-spi2-core python3-pyatspi
    xdg-utils file
    thunar caja caja-actions
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
