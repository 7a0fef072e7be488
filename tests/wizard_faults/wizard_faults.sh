#!/usr/bin/env bash
# Faults end to end: the terminal wizard (corvane-text, --yes as a script runs it) against
# the camsim daemon, one sandbox host root per case, the fault set through the daemon's
# options and control lines. Each case checks the messages shown (exactly as the string
# table has them, in order) and the exit status, and afterwards: the system directory byte
# for byte as before the run, no backup folder, no temporary copy, the daemon gone with its
# socket, and no process left with a file of the sandbox open (so no thread and no lock file
# is held).
#
#   wizard_faults.sh --build-dir DIR [CASE ...]     run the cases (all without CASE)
#   wizard_faults.sh --list                         the names of the cases
#
# The wizard's own repetitions (the 30 s search for a camera, ten tries to lock a busy
# one) run 100 times faster through CORVANE_RETRY_CLOCK_SCALE; everything else keeps its
# real time.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# name | camsim options | wizard options | expected messages, in order | exit status
cases=(
  "unplug_mid_copy|--fault 'unplug-after-out 100000'||80|80"
  "card_cover_mid_copy|--fault 'event-on-request 0x11000003 0x40003 00000000' --fault 'unplug-after-out 100000'||67 80|80"
  "camera_stays_busy|--busy 1000000|--retries 2|77 77 77 49|49"
  "no_card|--no-card||52|52"
  "low_battery|--battery 2||29|29"
  "model_not_in_package|--model 'Kavro S20'||30|30"
  "card_too_full|--capacity 512||32|32"
  "package_file_on_card|||79|79"
  "listed_entry_missing|||27|27"
  "broken_descriptor|||43|43"
  "no_camera|||48|48"
  "second_instance|||special|0"
  "killed_in_swap|||special|0"
)

build_dir=""
selected=()
while (($# > 0)); do
  case "$1" in
    --build-dir) build_dir=$(cd "$2" && pwd); shift ;;
    --list) for c in "${cases[@]}"; do echo "${c%%|*}"; done; exit 0 ;;
    -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "wizard_faults.sh: unknown option $1" >&2; exit 2 ;;
    *) selected+=("$1") ;;
  esac
  shift
done
build_dir=${build_dir:-$repo/build}
camsim=$build_dir/camsim/camsim
wizard=$build_dir/updater/text/corvane-text
package=$build_dir/examples/package
for f in "$camsim" "$wizard" "$package/FirmInfo.txt" "$build_dir/camlink/installed/QZCLE121.DLL" \
         "$build_dir/driverbase/Qzcl2STI.dll"; do
  [[ -e $f ]] || { echo "wizard_faults.sh: $f is missing (build it first)" >&2; exit 2; }
done

# The text numbered $1 of the string table, as the wizard shows it.
message_text() {
  local line
  line=$(grep -m1 "^$1 \"" "$repo/updater/resources/strings.txt") || return 1
  line=${line#*\"}
  line=${line%\"}
  line=${line//\\\"/\"}
  printf '%b' "$line"
}

failures=0
sandbox=""
daemon=""
fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

start_daemon() {
  eval "set -- $1"
  "$camsim" --card "$sandbox/card" "$@" >>"$sandbox/camsim.log" 2>&1 &
  daemon=$!
  local _
  for _ in $(seq 400); do
    [[ -S $socket ]] && return 0
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.025
  done
  fail "the camera did not start: $(cat "$sandbox/camsim.log")"
  return 1
}

stop_daemon() {
  [[ -n $daemon ]] || return 0
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  if kill -0 "$daemon" 2>/dev/null; then fail "the daemon did not end"; fi
  if [[ -e $socket ]]; then fail "the daemon left its socket"; fi
  daemon=""
}

# Runs the wizard in the package folder; output to $1, exit status in $wizard_status.
run_wizard() {
  local out=$1
  shift
  wizard_status=0
  (cd "$sandbox/package" && exec timeout 60 "$wizard" --yes "$@" </dev/null >"$out" 2>&1) ||
    wizard_status=$?
}

# The messages $1 (numbers) must stand in $2 in this order.
expect_messages() {
  local rest=$2 m text
  for m in $1; do
    text=$(message_text "$m")
    if [[ $rest != *"---- Tamsel ----"$'\n'"$text"$'\n'* ]]; then
      fail "message $m not shown (in order); the output was:"$'\n'"$2"
      return
    fi
    rest=${rest#*"$text"}
  done
}

system_state() {
  (cd "$root/usr/lib/tamsel" && find . -mindepth 1 -printf '%P %s %m\n' | sort &&
     find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

check_after_run() {
  if [[ $(system_state) != "$system_before" ]]; then
    fail "the system directory differs from before the run:"$'\n'"$(system_state)"
  fi
  if [[ -e $root/TSL_BACKUP ]]; then fail "a backup folder was left: $(ls -la "$root/TSL_BACKUP")"; fi
  # Nobody may still hold a file of the sandbox: no wizard, viewer, daemon or lock.
  local holders
  holders=$( (find /proc/[0-9]*/fd -maxdepth 1 -lname "$sandbox/*" -printf '%h\n' 2>/dev/null
              find /proc/[0-9]*/cwd -maxdepth 0 -lname "$sandbox*" -printf '%h\n' 2>/dev/null) |
             sed 's,^/proc/,,; s,/fd$,,' | sort -u | tr '\n' ' ') || true
  [[ -z $holders ]] || fail "processes still hold files of the sandbox: $holders"
  local f inode
  while IFS= read -r -d '' f; do
    inode=$(stat -c %i "$f")
    if awk -v i="$inode" '{ n = split($6, a, ":"); if (a[n] == i) found = 1 } END { exit !found }' \
         /proc/locks; then
      fail "a lock on $f is still held"
    fi
  done < <(find "$sandbox" -type f -print0)
}

prepare_sandbox() {
  sandbox=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-fault.XXXXXX")
  root=$sandbox/root
  socket=$root/run/tamsel/$(id -u)/camsim.sock
  mkdir -p "$root/usr/lib/tamsel" "$sandbox/card"
  cp "$build_dir/camlink/installed/QZCLE121.DLL" "$root/usr/lib/tamsel/QZCLE121.DLL"
  cp "$build_dir/driverbase/Qzcl2STI.dll" "$root/usr/lib/tamsel/Qzcl2STI.dll"
  cp -r "$package" "$sandbox/package"
  system_before=$(system_state)
}

# The package folder or the card as the case needs them.
arrange_case() {
  case "$1" in
    package_file_on_card) printf 'older\n' >"$sandbox/card/KS10_110.FIR" ;;
    listed_entry_missing) rm "$sandbox/package/KS10_110.FIR" ;;
    broken_descriptor) printf 'Firmware Version 1.1.0\nKS10FW\n' >"$sandbox/package/FirmInfo.txt" ;;
  esac
}

# A second start while the first waits for the camera: it ends at once with 0 and says
# nothing; the first goes on once the camera is there and completes.
run_second_instance() {
  local first_out=$sandbox/first.out
  (cd "$sandbox/package" &&
     exec env -u CORVANE_RETRY_CLOCK_SCALE timeout 60 "$wizard" --yes </dev/null >"$first_out" 2>&1) &
  local first=$!
  local answered="(Enter: Next >): Next >" _
  # The first run has passed the instructions page: it looks for the camera now.
  for _ in $(seq 400); do
    [[ $(grep -cF -- "$answered" "$first_out" 2>/dev/null) -ge 2 ]] && break
    sleep 0.025
  done
  run_wizard "$sandbox/second.out"
  [[ $wizard_status -eq 0 ]] || fail "the second instance ended with $wizard_status"
  [[ ! -s $sandbox/second.out ]] || fail "the second instance said: $(cat "$sandbox/second.out")"
  start_daemon "" || { kill -KILL "$first"; wait "$first" || true; return; }
  local status=0
  wait "$first" || status=$?
  [[ $status -eq 0 ]] || fail "the first instance ended with $status: $(tail -n 8 "$first_out")"
  wizard_status=$status
}

# Killed with SIGKILL while it swaps the libraries, at three moments, then started again:
# every restart completes the copy and leaves the system directory as it was.
run_killed_in_swap() {
  start_daemon "" || return
  local moment status
  for moment in backup_folder saved_copy own_copy_in_place; do
    (cd "$sandbox/package" && exec "$wizard" --yes </dev/null >"$sandbox/killed.out" 2>&1) &
    local victim=$!
    local spins=0
    while ((spins < 2000000)); do
      case $moment in
        backup_folder) [[ -d $root/TSL_BACKUP ]] && break ;;
        saved_copy) [[ -e $root/TSL_BACKUP/QZCLE121.DLL ]] && break ;;
        own_copy_in_place) grep -qa 'link library 1.2.1' "$root/usr/lib/tamsel/QZCLE121.DLL" \
                             2>/dev/null && break ;;
      esac
      kill -0 "$victim" 2>/dev/null || break
      spins=$((spins + 1))
    done
    kill -KILL "$victim" 2>/dev/null || true
    wait "$victim" 2>/dev/null || true
    echo "   killed at $moment; system directory: $(ls -A "$root/usr/lib/tamsel" | tr '\n' ' ')" \
         "backup: $(ls -A "$root/TSL_BACKUP" 2>/dev/null | tr '\n' ' ')"
    # The daemon keeps serving the card folder: it is emptied, not made anew.
    find "$sandbox/card" -mindepth 1 -delete
    run_wizard "$sandbox/after-kill.out"
    if [[ $wizard_status -ne 0 ]]; then
      fail "the run after the kill at $moment ended with $wizard_status:"$'\n'"$(tail -n 8 "$sandbox/after-kill.out")"
    fi
    if [[ $(system_state) != "$system_before" ]]; then
      fail "after the kill at $moment and a new run the system directory differs"
    fi
    [[ ! -e $root/TSL_BACKUP ]] || fail "after the kill at $moment a backup folder was left"
  done
}

total_start=$(date +%s%N)
ran=0
for entry in "${cases[@]}"; do
  IFS='|' read -r case_name camsim_options wizard_options expected exit_expected <<<"$entry"
  if ((${#selected[@]} > 0)) && [[ " ${selected[*]} " != *" $case_name "* ]]; then continue; fi
  ran=$((ran + 1))
  started=$(date +%s%N)
  failures_before=$failures
  prepare_sandbox
  export TAMSEL_HOST_ROOT=$root CORVANE_RETRY_CLOCK_SCALE=100 CORVANE_README_VIEWER=/bin/true
  arrange_case "$case_name"
  case $case_name in
    second_instance) run_second_instance ;;
    killed_in_swap) run_killed_in_swap ;;
    *)
      if [[ $case_name != no_camera ]]; then start_daemon "--capacity 65536 $camsim_options" || true; fi
      eval "set -- $wizard_options"
      run_wizard "$sandbox/wizard.out" "$@"
      out=$(cat "$sandbox/wizard.out")
      [[ $wizard_status -eq $exit_expected ]] ||
        fail "exit status $wizard_status, expected $exit_expected; the output was:"$'\n'"$out"
      expect_messages "$expected" "$out"
      if [[ $case_name == camera_stays_busy ]]; then
        # Ten tries to lock the camera before each of the three questions.
        left=$("$camsim" --socket "$socket" --control status | sed -n 's/^ui_busy_left //p')
        [[ $left == $((1000000 - 30)) ]] || fail "the camera was asked $((1000000 - left)) times, not 30"
      fi
      ;;
  esac
  stop_daemon
  check_after_run
  elapsed=$((($(date +%s%N) - started) / 1000000))
  if ((failures == failures_before)); then
    echo "ok   $case_name (exit $wizard_status, ${elapsed} ms)"
    rm -rf "$sandbox"
  else
    echo "FAILED $case_name (${elapsed} ms), sandbox kept: $sandbox"
  fi
done
((ran > 0)) || { echo "wizard_faults.sh: no such case: ${selected[*]}" >&2; exit 2; }
echo "$ran case(s), $failures failure(s), $((($(date +%s%N) - total_start) / 1000000)) ms"
((failures == 0))
