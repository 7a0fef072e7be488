#!/usr/bin/env bash
# Renders the wizard's screenshots for the README into docs/screenshots/: every page, the
# progress dialog in the middle of a copy and one warning box, drawn by Qt's offscreen
# platform during whole runs against the simulated camera (the test
# Screenshots.EveryPageTheCopyAndAWarning, which writes into CORVANE_SCREENSHOT_DIR).
#   bash scripts/screenshots.sh        (builds updater_qt_tests in build/ first)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target updater_qt_tests Qzcl2STI QZCLE121 QZCLE124
mkdir -p docs/screenshots
CORVANE_SCREENSHOT_DIR="$PWD/docs/screenshots" QT_QPA_PLATFORM=offscreen \
  TAMSEL_TEST_BINARY_DIR="$PWD/build" \
  build/tests/updater_qt_tests --gtest_filter='Screenshots.*'
ls -l docs/screenshots
