#!/usr/bin/env bash
# The main command: a firmware package goes onto a (simulated) camera.
#
# Installs the packages that are missing, builds what the run needs (in build/, preset
# "default"), prepares a sandbox host root whose system directory holds an older
# "installed" QZCLE121.DLL and the driver's base library Qzcl2STI.dll, starts the simulated
# camera with a card folder in the sandbox, and starts the wizard from the example package
# folder: the Qt wizard when there is a display, the terminal front-end otherwise (or with
# --text). Afterwards it shows the card, the system directory again (its version strings
# show that the swap was undone), stops the camera and prints the sandbox folder.
# The exit status is the wizard's: 0 after a completed copy, else the number of the
# message that ended the run.
#
#   bash scripts/run.sh                  build, then run the wizard
#   bash scripts/run.sh --keep           keep the sandbox for a look
#   bash scripts/run.sh --text           the terminal front-end even with a display
#   bash scripts/run.sh -- --yes         arguments after -- go to the wizard
#   bash scripts/run.sh --no-build --build-dir DIR   use the programs already built in DIR
#
# Without a terminal on standard input the terminal front-end answers every page and
# question itself, as with --yes (`bash scripts/run.sh < /dev/null`).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build=1
keep=0
force_text=0
build_dir=$repo/build
wizard_args=()
while (($# > 0)); do
  case "$1" in
    --no-build) build=0 ;;
    --keep) keep=1 ;;
    --text) force_text=1 ;;
    --build-dir) build_dir=$(cd "$2" && pwd); shift ;;
    --) shift; wizard_args=("$@"); break ;;
    -h|--help) sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if ((build)) && [[ $build_dir != "$repo/build" ]]; then
  echo "run.sh: --build-dir goes with --no-build (the build itself lands in build/)" >&2
  exit 2
fi

# With a display the Qt wizard, without one the terminal front-end.
gui=0
if ((!force_text)) && [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then gui=1; fi

if ((build)); then
  source "$repo/scripts/packages.sh"
  install_missing_packages
  echo "== building the wizard, the driver's base library, the link libraries and camsim in build/"
  targets=(camsim Qzcl2STI QZCLE121 QZCLE124 QZCLE121_installed example_package corvane-text)
  (cd "$repo" && cmake --preset default >/dev/null)
  if ((gui)) && cmake --build "$build_dir" --target help | grep -qw Corvane; then
    targets+=(Corvane)
  fi
  (cd "$repo" && cmake --build --preset default -j2 --target "${targets[@]}")
fi

camsim=$build_dir/camsim/camsim
text_wizard=$build_dir/updater/text/corvane-text
qt_wizard=$build_dir/updater/qt/Corvane
package=$build_dir/examples/package
installed_link=$build_dir/camlink/installed/QZCLE121.DLL
base_library=$build_dir/driverbase/Qzcl2STI.dll
for f in "$camsim" "$text_wizard" "$package/FirmInfo.txt" "$installed_link" "$base_library"; do
  [[ -e $f ]] || { echo "run.sh: $f is missing (build it first)" >&2; exit 2; }
done
if ((gui)) && [[ ! -x $qt_wizard ]]; then
  echo "== the Qt wizard is not built: the terminal front-end runs instead"
  gui=0
fi

# A short folder name: the camera's socket lies below it and has to fit a socket address.
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-run.XXXXXX")
daemon=""
cleanup() {
  local rc=$?
  if [[ -n $daemon ]] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  if ((keep)); then
    echo "== sandbox kept: $sandbox"
  else
    rm -rf "$sandbox"
    echo "== sandbox $sandbox removed (--keep keeps it)"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

root=$sandbox/root
system_dir=$root/usr/lib/tamsel
card=$sandbox/card
mkdir -p "$system_dir" "$card"
cp "$installed_link" "$system_dir/QZCLE121.DLL"
cp "$base_library" "$system_dir/Qzcl2STI.dll"
# Everything machine-wide (system directory, backup folder, lock files, the camera's
# socket folder) lies below the sandbox.
export TAMSEL_HOST_ROOT=$root
echo "== sandbox: $sandbox"

# The files of a folder with the version string each library carries.
show_folder() {
  local f version
  for f in "$1"/${2:-*}; do
    [[ -f $f ]] || continue
    version=$(grep -a -o '@(#)[ -~]*' "$f" | head -n 1 | sed 's/^@(#)//' || true)
    printf '   %-14s %9s bytes  %s\n' "$(basename "$f")" "$(stat -c %s "$f")" "${version:-}"
  done
}
echo "== system directory before the run ($system_dir)"
show_folder "$system_dir"

echo "== the package's own copies, swapped in for the length of the run ($package)"
show_folder "$package" "*.DLL"

echo "== starting the simulated camera (card: $card)"
"$camsim" --card "$card" --capacity 65536 >"$sandbox/camsim.log" 2>&1 &
daemon=$!
socket=$root/run/tamsel/$(id -u)/camsim.sock
for _ in $(seq 200); do
  [[ -S $socket ]] && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -S $socket ]]; then
  echo "run.sh: the camera did not start:" >&2
  cat "$sandbox/camsim.log" >&2
  exit 1
fi
cat "$sandbox/camsim.log"

# The readme viewer: the terminal shows the readme once the wizard has ended (the viewer
# only hands it over); with a display the desktop's viewer opens it.
shown_readme=$sandbox/readme-shown.txt
if ((gui == 0)) || [[ ! -x /usr/bin/xdg-open ]]; then
  viewer=$sandbox/show-readme
  cat >"$viewer" <<EOF
#!/bin/sh
cp -- "\$1" "$shown_readme.part" && mv -- "$shown_readme.part" "$shown_readme"
EOF
  chmod 755 "$viewer"
  export CORVANE_README_VIEWER=$viewer
fi

status=0
if ((gui)); then
  echo "== starting the wizard Corvane (Qt) in $package"
  (cd "$package" && "$qt_wizard" "${wizard_args[@]}") || status=$?
else
  echo "== starting the wizard in the terminal (corvane-text) in $package"
  (cd "$package" && "$text_wizard" "${wizard_args[@]}") || status=$?
fi
echo "== the wizard ended with exit status $status"

if [[ -n ${CORVANE_README_VIEWER:-} ]]; then
  # The wizard starts the viewer as it ends; give the viewer a moment to hand it over.
  for _ in $(seq 100); do
    [[ -e $shown_readme ]] && break
    sleep 0.05
  done
  if [[ -e $shown_readme ]]; then
    echo "== the readme the wizard opened"
    sed 's/^/   /' "$shown_readme"
  fi
fi

echo "== card content afterwards ($card)"
(cd "$card" && find . -mindepth 1 -printf '   %y %10s  %P\n' | sort -k3)
echo "== system directory after the run"
show_folder "$system_dir"
if [[ -e $root/TSL_BACKUP ]]; then echo "   (a backup folder was left: $root/TSL_BACKUP)"; fi

echo "== stopping the simulated camera"
kill -TERM "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
daemon=""
exit "$status"
