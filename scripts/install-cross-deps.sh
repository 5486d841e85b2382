#!/usr/bin/env bash
# Installs what the aarch64 cross build and its emulated test run need:
# Debian's aarch64 toolchain, the arm64 builds of the libraries the core
# tests link (through multiarch) and QEMU's user-mode emulator. As root it
# calls apt-get; otherwise it says what to install.
set -euo pipefail

packages=(
  g++-aarch64-linux-gnu   # the cross compiler with its libstdc++ and libgomp
  libsleef-dev:arm64      # the kernels' vector routines, arm64 build
  libgomp1:arm64          # the OpenMP runtime the tests load under emulation
  libgtest-dev:arm64      # GoogleTest, arm64 build
  qemu-user               # qemu-aarch64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo dpkg --add-architecture arm64 && sudo apt-get update &&" \
       "sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing missing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture arm64
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
