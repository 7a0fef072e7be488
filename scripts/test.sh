#!/usr/bin/env bash
# The project's one test command: installs the build tools that are missing, builds
# everything in build/ (preset "default", warnings as errors) and runs every test.
# ctest has the last word: its summary is the last line of the output.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(build-essential cmake ccache libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev pkg-config umockdev libumockdev-dev qt6-base-dev qt6-qpa-plugins xvfb xauth x11-apps fonts-dejavu-core libxcb-cursor0 libxkbcommon-x11-0)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake --preset default
cmake --build --preset default -j2
exec ctest --preset default -j2 --output-on-failure --no-tests=error
