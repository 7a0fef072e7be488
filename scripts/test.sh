#!/usr/bin/env bash
# The project's one test command: installs the build tools that are missing, builds
# everything in build/ (preset "default", warnings as errors) and runs every test.
# ctest has the last word: its summary is the last line of the output.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The package list lives in scripts/packages.sh (one list for both scripts).
source scripts/packages.sh
install_missing_packages

cmake --preset default
cmake --build --preset default -j2
exec ctest --preset default -j2 --output-on-failure --no-tests=error
