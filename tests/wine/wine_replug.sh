#!/usr/bin/env bash
# The Windows window (vantor2.exe) under Wine, in Xvfb under a window manager (metacity),
# while the device behind COM5 is replaced, pressed with real input (xdotool) and read back
# through the Windows API (vantor2_win_probe.exe):
#  1. COM5 chosen while it leads to one virtual device; the prefix's dosdevices/com5 then
#     re-pointed to another virtual device on another pseudo-terminal while the first still
#     runs; "Upgrade software" pressed: the upgrade runs on the device COM5 leads to now (its
#     memory holds the image), the first one gets no request;
#  2. that device ends (its line gone) and a third one comes up behind COM5; pressed again
#     without choosing the port again: the third one's memory holds the image;
#  3. COM5 removed from the prefix; pressed again: "Wrong COM Settings", the button hidden.
#
# Usage (under xvfb-run, with WINEPREFIX, VANTOR2_WINE and VANTOR2_WINESERVER set):
#   wine_replug.sh VANTOR2-EXE PROBE-EXE DEVSIM DUMP-CHECK
set -uo pipefail
exe=$1 win_probe=$2 devsim=$3 dump_check=$4
here=$(cd "$(dirname "$0")" && pwd)
wine=${VANTOR2_WINE:?} wineserver=${VANTOR2_WINESERVER:?}
: "${WINEPREFIX:?}"
export WINEDEBUG=-all

tmp=$(mktemp -d /tmp/vantor2-wine-replug-XXXXXX)
dosdevices=$WINEPREFIX/dosdevices
wm_pid= app_pid= pids=()
cleanup() {
  for pid in $app_pid "${pids[@]}" $wm_pid; do kill "$pid" 2>/dev/null; done
  "$wineserver" -k >/dev/null 2>&1
  "$wineserver" -w >/dev/null 2>&1
  rm -f "$dosdevices/com5"
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
source "$here/../window_qt/xvfb_common.sh"

start_window_manager
# One Wine server for the run; its device manager maps the ports it knows (and drops other
# COM links) when the prefix's services start: the devices are linked after that.
"$wineserver" -p >/dev/null 2>&1
"$wine" cmd /c exit >/dev/null 2>&1

probe() { "$wine" "$win_probe" "$@" 2>>"$tmp/probe.log" | tr -d '\r'; }
field() { python3 "$here/check_window.py" get "$tmp/now.json" "$1" "$2"; }  # id field
shows() {  # id field value
  probe facts >"$tmp/now.json" && [[ "$(field "$1" "$2")" == "$3" ]]
}
wait_shows() {  # seconds id field value
  wait_for "$1" shows "$2" "$3" "$4" || fail "control $2: $3 is $(field "$2" "$3"), expected $4"
}

# A virtual device linked at `link`; its pid in device_pid.
start_device() {  # name link
  "$devsim" --link "$2" --once --verbose --dump "$tmp/$1.hex" >"$tmp/$1.out" 2>"$tmp/$1.log" &
  device_pid=$!
  pids+=("$device_pid")
  wait_for 10 test -L "$2" || fail "device $1 did not come up"
}
requests() { grep -c "request   request #" "$tmp/$1.log"; }  # name
# Waits for device `name` to end well with the image in its memory.
device_upgraded() {  # name pid
  wait_for 120 bash -c "! kill -0 $2 2>/dev/null" || fail "the upgrade on device $1 did not end"
  wait "$2"; local status=$?
  [[ $status -eq 0 ]] || fail "device $1 ended with $status"
  "$dump_check" "$tmp/$1.hex" || fail "the memory of device $1 does not hold the image"
  wait_shows 20 101 text '"Programming Succesfull"'
  echo "device $1: upgraded"
}

rm -f "$dosdevices/com5"
start_device first "$dosdevices/com5"
first_pid=$device_pid
"$wine" "$exe" >"$tmp/app.log" 2>&1 &
app_pid=$!
wid=$(timeout 60 xdotool search --sync --onlyvisible --name "Vantor2.5 Firmware") || fail "no window appeared"
wid=${wid%%$'\n'*}
info=$(xwininfo -id "$wid")
win_x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
win_y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
# Real input: the port box's list opened with its arrow, entry `row` clicked (0 = COM1).
pick_port() {  # row
  xdotool mousemove $((win_x + 16 + 97 - 8)) $((win_y + 16 + 12)) click 1
  sleep 0.5
  xdotool mousemove $((win_x + 16 + 30)) $((win_y + 16 + 24 + 8 + 16 * $1 + 1)) click 1
}
click_upgrade() { xdotool mousemove $((win_x + 136 + 48)) $((win_y + 16 + 12)) click 1; }

# 1. COM5 chosen on the first device, then re-pointed to the second while the first runs.
pick_port 4
wait_shows 10 107 visible true
start_device second "$tmp/second-link"
second_pid=$device_pid
ln -sfn "$(readlink "$tmp/second-link")" "$dosdevices/com5"
click_upgrade
device_upgraded second "$second_pid"
(( $(requests first) == 0 )) || fail "the device COM5 led to before got $(requests first) requests"
kill "$first_pid"; wait "$first_pid" 2>/dev/null

# 2. A third device behind COM5, the second one's line gone.
rm -f "$dosdevices/com5"
start_device third "$dosdevices/com5"
third_pid=$device_pid
click_upgrade
device_upgraded third "$third_pid"

# 3. Nothing behind COM5.
rm -f "$dosdevices/com5"
click_upgrade
wait_shows 20 101 text '"Wrong COM Settings"'
[[ $(field 102 visible) == true && $(field 107 visible) == false ]] || fail "hint hidden or button shown"
echo "COM5 removed: Wrong COM Settings"
kill "$app_pid"; wait "$app_pid" 2>/dev/null; app_pid=
echo "all cases passed"
