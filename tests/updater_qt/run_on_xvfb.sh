#!/usr/bin/env bash
# Runs the GUI tests that need a real X server (gtest filter XServer.*) on a private Xvfb
# with Qt's xcb platform, as a desktop user would run the wizard.
#   run_on_xvfb.sh <updater_qt_tests binary>
# Exit 77 (skipped) only when Xvfb or xwd is not installed; the test command installs both.
set -uo pipefail
binary=$1
if ! command -v Xvfb >/dev/null || ! command -v xwd >/dev/null; then
  echo "Xvfb or xwd is not installed"
  exit 77
fi
work=$(mktemp -d)
mkfifo "$work/display"
# The server picks a free display and writes its number to fd 3 once it accepts clients;
# reading the FIFO waits for exactly that (or for the server's end).
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
display=""
read -r -t 30 display <"$work/display" || true
display=$(tr -dc '0-9' <<<"$display")
if [[ -z "$display" ]]; then
  echo "Xvfb did not start:"; cat "$work/xvfb.log"
  exit 1
fi
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$binary" --gtest_filter='XServer.*' 2>&1 | tee "$work/out"
status=${PIPESTATUS[0]}
((status == 0)) || exit "$status"
# On the X server nothing may be skipped, and something must have run.
if grep -q '^\[  SKIPPED \]' "$work/out" || ! grep -Eq '^\[  PASSED  \] [1-9]' "$work/out"; then
  echo "run_on_xvfb: the X-server tests did not all run"
  exit 1
fi
