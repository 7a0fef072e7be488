#!/usr/bin/env bash
# Demo: the camera link library, loaded as the driver stack loads it, talks to the
# simulated camera. Builds what it needs (in build/, preset "default"), starts the camsim
# daemon on a socket in a temporary folder (which also holds the card and the host root),
# runs link_demo with a generated 200 KiB firmware-like file, makes the camera send an
# event while link_demo is connected, and shows the card's content afterwards.
# The exit status is link_demo's (or 1 when the copy on the card differs).
#
#   bash scripts/demo.sh                      build, then run against QZCLE121.DLL
#   bash scripts/demo.sh --library build/camlink/QZCLE124.DLL
#   bash scripts/demo.sh --no-build --camsim PATH --link-demo PATH --library PATH
#   bash scripts/demo.sh --keep               leave the temporary folder for a look
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build=1
keep=0
camsim=""
link_demo=""
library=""
while (($# > 0)); do
  case "$1" in
    --no-build) build=0 ;;
    --keep) keep=1 ;;
    --camsim) camsim=$2; shift ;;
    --link-demo) link_demo=$2; shift ;;
    --library) library=$2; shift ;;
    -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
camsim=${camsim:-$repo/build/camsim/camsim}
link_demo=${link_demo:-$repo/build/examples/link_demo}
library=${library:-$repo/build/camlink/QZCLE121.DLL}

if ((build)); then
  echo "== building camsim, link_demo and the link libraries in build/"
  (cd "$repo" && cmake --preset default >/dev/null &&
     cmake --build --preset default -j2 --target camsim link_demo QZCLE121 QZCLE124)
fi
for f in "$camsim" "$link_demo" "$library"; do
  [[ -e $f ]] || { echo "demo.sh: $f is missing (build it first)" >&2; exit 2; }
done

# A short folder name: the socket path has to fit a Unix socket address.
work=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-demo.XXXXXX")
daemon=""
demo=""
cleanup() {
  local rc=$?
  local pid
  for pid in $demo $daemon; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if ((keep)); then
    echo "== kept $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

card=$work/card
socket=$work/cam.sock
mkdir -p "$card" "$work/root"
# Named mutexes and the runtime folder of both processes live in the sandbox.
export TAMSEL_HOST_ROOT=$work/root

echo "== starting the simulated camera (card: $card)"
"$camsim" --card "$card" --socket "$socket" --capacity 65536 --model "Kavro S10" \
  >"$work/camsim.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do
  [[ -S $socket ]] && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -S $socket ]]; then
  echo "demo.sh: the camera did not start:" >&2
  cat "$work/camsim.log" >&2
  exit 1
fi
cat "$work/camsim.log"

firmware=$work/FIRM0102.BIN
head -c $((200 * 1024)) /dev/urandom >"$firmware"

echo "== link_demo with $(basename "$library")"
log=$work/link_demo.log
: >"$log"
"$link_demo" --library "$library" --port "$socket" --put "$firmware" \
  --wait-events 5 --expect-events 1 >"$log" 2>&1 &
demo=$!
tail -n +1 -s 0.1 -f --pid="$demo" "$log" &
follower=$!

# Once link_demo says it waits, the camera reports its card cover opened.
injected=0
for _ in $(seq 200); do
  if grep -q "waiting up to" "$log"; then
    "$camsim" --socket "$socket" --inject-event 0x40003:00000000 >/dev/null
    injected=1
    break
  fi
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.05
done
status=0
wait "$demo" || status=$?
wait "$follower" 2>/dev/null || true
if ((status == 0 && !injected)); then
  echo "demo.sh: link_demo never waited for the event" >&2
  status=1
fi

echo "== card content afterwards"
(cd "$card" && find . -mindepth 1 -printf '%y %10s  %P\n' | sort -k3)
copy=$card/DEMO/FIRM0102.BIN
if [[ ! -f $copy ]]; then
  echo "no copy of the firmware file on the card"
  ((status != 0)) || status=1
elif cmp -s "$firmware" "$copy"; then
  echo "card copy identical to the local file"
else
  echo "the card copy differs from the local file"
  ((status != 0)) || status=1
fi
echo "== exit status $status"
exit "$status"
