#!/usr/bin/env bash
# The Windows window (vantor2.exe) under Wine, in Xvfb under a window manager that pings its
# windows (metacity), driven by real input (xdotool) and read back through the Windows API
# (vantor2_win_probe.exe) and from screenshots, with the virtual device behind the Wine
# prefix's COM5:
#  0. first the window's in-process tests (vantor2_window_win_tests.exe: fonts, the labels'
#     colours as drawn, the view operations, the error box), which need a display too;
#  1. the window as started: title, client size, placement, the controls' geometry, texts,
#     visibility and order;
#  2. a port that cannot be opened (COM9): "Wrong COM Settings" and "Change COM" in red,
#     "Upgrade software" hidden; COM5 then opens, and typing into the field gives it up;
#  2b. tooltips, hovered with the pointer and read from the tooltip control itself: the status
#     line's after typing and after a refused port (the reason and what to do), and the open
#     list's entries (COM5 by the name the Device Manager shows for its node), the tip
#     following the hovered entry; looking opens no port and changes no choice;
#  2c. typed text never chooses a port: typed into the open list, or typed and Enter; keys
#     that change no text keep the port picked;
#  3. a whole upgrade: COM5 picked from the list, "Upgrade software" clicked; the device's
#     memory holds the image, the status line reads "Programming Succesfull" in pure blue;
#  3b. an upgrade the device never answers: "Programming error", and the status line's
#     tooltip names the failed request and what to try;
#  4. the close box clicked about 5 s into an upgrade paced at 19200 baud: the window answers
#     the window manager's pings, no "not responding" dialog appears, and the window closes
#     once the upgrade has ended well;
#  5. the desktop at 192 dpi (the prefix's LogPixels): the window at twice its size.
# One X server, one window manager and one Wine server serve every case. Screenshots stay
# in the screenshot folder.
#
# Usage (under xvfb-run, with WINEPREFIX, VANTOR2_WINE and VANTOR2_WINESERVER set):
#   wine_window.sh VANTOR2-EXE PROBE-EXE WINDOW-TESTS-EXE DEVSIM X11-PROBE DUMP-CHECK SCREENSHOT-DIR
set -uo pipefail
exe=$1 win_probe=$2 window_tests=$3 devsim=$4 x11_probe=$5 dump_check=$6 shots=$7
here=$(cd "$(dirname "$0")" && pwd)
wine=${VANTOR2_WINE:?} wineserver=${VANTOR2_WINESERVER:?}
: "${WINEPREFIX:?}"
export WINEDEBUG=-all

tmp=$(mktemp -d /tmp/vantor2-wine-window-XXXXXX)
dosdevices=$WINEPREFIX/dosdevices
wm_pid= devsim_pid= app_pid=
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }  # a Linux path as Wine's drive Z: shows it
cleanup() {
  for pid in $app_pid $devsim_pid $wm_pid; do kill "$pid" 2>/dev/null; done
  "$wine" reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1
  [[ -f $tmp/node-gone.reg ]] && "$wine" regedit /S "$(windows_path "$tmp/node-gone.reg")" >/dev/null 2>&1
  "$wineserver" -k >/dev/null 2>&1
  "$wineserver" -w >/dev/null 2>&1
  rm -f "$dosdevices/com5" "$dosdevices/com9"
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
source "$here/../window_qt/xvfb_common.sh"
mkdir -p "$shots"
rm -f "$shots"/wine-*.png

start_window_manager
# One Wine server for every program of this run: the prefix's desktop process starts once,
# and so does its device manager, which maps the ports it knows (and drops other COM links)
# when it starts: the devices are linked after that.
"$wineserver" -p >/dev/null 2>&1
"$wine" "$window_tests" >"$tmp/in-process.log" 2>&1 || { grep -v '^[0-9a-f]*:fixme' "$tmp/in-process.log"; fail "the window's in-process tests failed"; }
grep -E '^\[  PASSED  \]' "$tmp/in-process.log"

# no_dialog (xvfb_common.sh) sees a dialog of Wine's own too: a second managed window.

probe() { "$wine" "$win_probe" "$@" 2>>"$tmp/probe.log" | tr -d '\r'; }
facts() { probe facts >"$tmp/$1.json" || fail "the probe found no window ($1)"; }
field() { python3 "$here/check_window.py" get "$tmp/$1.json" "$2" "$3"; }  # facts id field
# Polls the window until control `id`'s `field` is `value` (as JSON).
shows() {  # id field value
  facts now && [[ "$(field now "$1" "$2")" == "$3" ]]
}
wait_shows() {  # seconds id field value
  wait_for "$1" shows "$2" "$3" "$4" || fail "control $2: $3 is $(field now "$2" "$3"), expected $4"
}

# --- the devices: COM5 the virtual device, COM9 a link that leads nowhere. COM5 has a node in
# the setup API's Ports class, as a USB adapter has, whose name the Device Manager shows.
ln -sfn "$tmp/no-such-device" "$dosdevices/com9"
node='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\USB\VID_0403&PID_6001\VT000005'
printf 'Windows Registry Editor Version 5.00\n\n[%s]\n"ClassGUID"="{4d36e978-e325-11ce-bfc1-08002be10318}"\n"FriendlyName"="USB Serial Port (COM5)"\n"Mfg"="FTDI"\n\n[%s\\Device Parameters]\n"PortName"="COM5"\n' \
  "$node" "$node" >"$tmp/node.reg"
printf 'Windows Registry Editor Version 5.00\n\n[-%s]\n' "$node" >"$tmp/node-gone.reg"
"$wine" regedit /S "$(windows_path "$tmp/node.reg")" >/dev/null 2>&1 || fail "the device node could not be written"
start_device() {  # name, extra options
  local name=$1; shift
  rm -f "$dosdevices/com5"
  "$devsim" --link "$dosdevices/com5" --once --verbose --dump "$tmp/$name.hex" "$@" \
    >"$tmp/$name.out" 2>"$tmp/$name.log" &
  devsim_pid=$!
  device_log=$tmp/$name.log
  wait_for 10 test -L "$dosdevices/com5" || fail "the device did not come up"
}
requests() { grep -c "request   request #[0-9]*: $1" "$device_log"; }  # kind
# Whether a process other than the device holds COM5's pseudo-terminal open (Wine's server
# and the program hold the descriptor of a port the program has open).
com5_held() {
  local pty
  pty=$(readlink "$dosdevices/com5")
  { find /proc/[0-9]*/fd -lname "$pty" 2>/dev/null || true; } | grep -qv "^/proc/$devsim_pid/"
}

# --- the program and its window
start_program() {  # scale
  local scale=$1
  "$wine" "$exe" >"$tmp/app.log" 2>&1 &
  app_pid=$!
  wid=$(timeout 60 xdotool search --sync --onlyvisible --name "Vantor2.5 Firmware") || fail "no window appeared"
  wid=${wid%%$'\n'*}
  # Wine's X window is the client area; the window manager's frame lies around it.
  local info extents
  info=$(xwininfo -id "$wid")
  win_x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  win_y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  extents=$(xprop -id "$wid" _NET_FRAME_EXTENTS | grep -o '[0-9]*' | tr '\n' ' ')
  read -r _ frame_right frame_top _ <<<"$extents"
  (( frame_top > 0 )) || fail "the window manager gave the window no title bar ($extents)"
  close_x=$((win_x + 249 * scale + frame_right - frame_top / 2)) close_y=$((win_y - frame_top / 2))
  s=$scale
}
app_alive() { kill -0 "$app_pid" 2>/dev/null; }

# Real input: open the port box's list with its arrow and click entry `row` (0 = COM1).
pick_port() {  # row
  xdotool mousemove $((win_x + (16 + 97 - 8) * s)) $((win_y + (16 + 12) * s)) click 1
  sleep 0.5
  xdotool mousemove $((win_x + (16 + 30) * s)) $((win_y + (16 + 24 + 8 + 16 * $1) * s + 1)) click 1
}
click_upgrade() { xdotool mousemove $((win_x + (136 + 48) * s)) $((win_y + (16 + 12) * s)) click 1; }

# Pixels of exactly one colour ("r g b") in a client-area rectangle of a screenshot.
pure_pixels() {  # image r g b left top width height (client pixels)
  convert "$1" -crop "$7x$8+$((win_x + $5))+$((win_y + $6))" -depth 8 txt:- |
    awk -F'[(),]' -v r="$2" -v g="$3" -v b="$4" '/^[0-9]/ { if ($3 + 0 == r && $4 + 0 == g && $5 + 0 == b) n++ } END { print n + 0 }'
}
shot() { import -window root "$shots/wine-$1.png"; }
# A failure leaves a screenshot of the moment too.
eval "$(declare -f fail | sed '1s/^fail/common_fail/')"
fail() {
  shot failed 2>/dev/null
  common_fail "$@"
}

echo "[${SECONDS} s]"
# ===== 1. the window as started
start_device first
start_program 1
facts start
python3 "$here/check_window.py" start "$tmp/start.json" 1 || fail "the window at start differs (see above)"
shot start

echo "[${SECONDS} s]"
# ===== 2. a port that cannot be opened; COM5 opens; typing gives it up
pick_port 8
wait_shows 10 101 text '"Wrong COM Settings"'
[[ $(field now 101 visible) == true && $(field now 102 visible) == true ]] || fail "status line or hint hidden"
[[ $(field now 107 visible) == false ]] || fail "\"Upgrade software\" shown for a port that did not open"
[[ $(field now 103 selected) == 8 ]] || fail "COM9 not selected"
shot port-failed
red_status=$(pure_pixels "$shots/wine-port-failed.png" 255 0 0 16 56 130 16)
red_hint=$(pure_pixels "$shots/wine-port-failed.png" 255 0 0 152 56 90 16)
(( red_status > 20 && red_hint > 20 )) || fail "not pure red: $red_status status pixels, $red_hint hint pixels"

pick_port 4
wait_shows 10 107 visible true
[[ $(field now 101 visible) == false && $(field now 102 visible) == false ]] || fail "status line or hint still shown"
com5_held || fail "COM5 is not held by the window"
# Tab walks the port box, the memo, "open", "Upgrade software" (now shown), the program-pass
# button and back; the progress bar and the labels take no focus.
visited=()
for ((n = 0; n < 5; n++)); do
  xdotool key Tab
  sleep 0.2
  facts now
  visited+=("$(field now window focus)")
done
[[ ${visited[*]} == "104 105 107 108 103" ]] || fail "Tab visits ${visited[*]}, expected 104 105 107 108 103"
xdotool mousemove $((win_x + 40)) $((win_y + 28)) click 1 key End type x
wait_shows 10 101 text '"Wrong COM Settings"'
[[ $(field now 107 visible) == false && $(field now 103 selected) == -1 ]] || fail "typing did not give up the entry"
[[ $(field now 103 text) == '"COM5x"' ]] || fail "the field does not keep the typed text: $(field now 103 text)"
! com5_held || fail "typing did not give up COM5"
echo "port failure in red, COM5 held, typing gives it up"

echo "[${SECONDS} s]"
# ===== 2b. tooltips, hovered with the mouse and read from the tooltip control
tip() {  # name: the tooltip that shows within 4 s
  probe tooltip 4000 >"$tmp/tip-$1.json" || fail "the probe found no window (tooltip $1)"
}
tip_is() {  # name pattern (the whole text)
  python3 "$here/check_window.py" tip "$tmp/tip-$1.json" "$2" || fail "tooltip $1 (see above)"
}
hover() {  # x y (client pixels at scale 1)
  xdotool mousemove $((win_x + $1 * s)) $((win_y + $2 * s))
}
entry_y() { echo $((16 + 24 + 8 + 16 * $1)); }  # row: an entry of the open list
open_list() { xdotool mousemove $((win_x + (16 + 97 - 8) * s)) $((win_y + (16 + 12) * s)) click 1; sleep 0.5; }
# After typing: the reason, and to pick an entry.
hover 30 63
tip typed
tip_is typed '.* is not a port name .*\.\nPick an entry from the list: typed text names no port\.'
# After a port that cannot be opened: its reason and what to do.
pick_port 8
wait_shows 10 101 text '"Wrong COM Settings"'
hover 30 63
tip refused
tip_is refused '[^\n]+\.\n(Connect the device.s adapter|Choose)[^\n]+\.'
# The entries of the open list: each names what its COM name leads to (COM5 the adapter by
# the name the Device Manager shows, COM10 the system's device without a node), the tip
# following the entry under the pointer. Looking opens no port.
open_list
hover 46 "$(entry_y 9)"
tip entry-com10
tip_is entry-com10 '\\\\\.\\COM10 - \\Device\\[^\n]+'
hover 46 "$(entry_y 4)"
tip entry-com5
tip_is entry-com5 '\\\\\.\\COM5 - USB Serial Port \(COM5\)'
xdotool key Escape
sleep 0.3
facts now
[[ $(field now 101 text) == '"Wrong COM Settings"' && $(field now 103 selected) == 8 ]] ||
  fail "looking at the list changed the choice: $(field now 101 text), entry $(field now 103 selected)"
! com5_held || fail "hovering over COM5's entry opened it"
hover 150 -40  # off the window: no tooltip stays
echo "tooltips: status line after typing and after a refused port, the list's entries"

echo "[${SECONDS} s]"
# ===== 2c. typed text never chooses a port, list open or closed; keys that change no text
# keep the pick
open_list
xdotool type --delay 60 COM5
sleep 0.3
facts now
[[ $(field now 103 selected) == -1 && $(field now 107 visible) == false ]] ||
  fail "typing into the open list chose entry $(field now 103 selected)"
! com5_held || fail "typing COM5 into the open list opened it"
xdotool key Escape
xdotool mousemove $((win_x + 40)) $((win_y + 28)) click 1 key ctrl+a
xdotool type --delay 60 COM5
xdotool key Return
sleep 0.5
facts now
[[ $(field now 101 text) == '"Wrong COM Settings"' && $(field now 101 visible) == true ]] ||
  fail "COM5 and Enter: the status line reads $(field now 101 text)"
[[ $(field now 107 visible) == false && $(field now 103 selected) == -1 && $(field now 103 text) == '"COM5"' ]] ||
  fail "COM5 and Enter chose a port: entry $(field now 103 selected), field $(field now 103 text)"
! com5_held || fail "COM5 and Enter opened COM5"
pick_port 4
wait_shows 10 107 visible true
xdotool key Home End Left Right Return
sleep 0.5
facts now
[[ $(field now 107 visible) == true && $(field now 101 visible) == false ]] ||
  fail "keys that change no text changed the display"
com5_held || fail "keys that change no text gave up COM5"
echo "typing: no choice from typed text (list open or closed, Enter), other keys keep COM5"

echo "[${SECONDS} s]"
# ===== 3. a whole upgrade
pick_port 4
wait_shows 10 107 visible true
click_upgrade
wait "$devsim_pid"; status=$?; devsim_pid=
[[ $status -eq 0 ]] || fail "the device ended with $status"
wait_shows 10 101 text '"Programming Succesfull"'
[[ $(field now 106 position) == 2400 ]] || fail "the bar is not full"
shot upgraded
blue=$(pure_pixels "$shots/wine-upgraded.png" 0 0 255 16 56 230 16)
(( blue > 20 )) || fail "the success text is not pure blue ($blue pixels)"
"$dump_check" "$tmp/first.hex" || fail "the device's program memory does not hold the image"
grep -q "requests by command: 00:1 02:1177 03:240 05:16 06:1," "$device_log" ||
  fail "not one whole upgrade: $(grep summary "$device_log")"
echo "whole upgrade: memory holds the image, \"Programming Succesfull\" in pure blue"

echo "[${SECONDS} s]"
# ===== 3b. an upgrade that fails: the status line's tooltip names the failed request and what
# to try (the device never leaves its firmware, so no request is answered)
start_device silent --ignore-wakeup
pick_port 8
wait_shows 10 101 text '"Wrong COM Settings"'
pick_port 4
wait_shows 10 107 visible true
click_upgrade
wait_shows 40 101 text '"Programming error"'
hover 30 63
tip failed
tip_is failed 'Failed step: version request: link code -[0-9]+ \([^)]+\); nothing was erased\. Is the device connected and powered, and is this its port\?'
hover 150 -40
kill "$devsim_pid"; wait "$devsim_pid" 2>/dev/null; devsim_pid=
echo "failed upgrade: the status line's tooltip names the failed request"

echo "[${SECONDS} s]"
# ===== 4. the close box 5 s into a paced upgrade
start_device paced --baud 19200
pick_port 8
wait_shows 10 101 text '"Wrong COM Settings"'
pick_port 4
wait_shows 10 107 visible true
click_upgrade
clicked=$(date +%s.%N)
sleep 4.5
answers=()
ping_window() {
  local answer
  answer=$("$x11_probe" ping "$wid" 2000) || fail "the window did not answer the ping: $answer"
  answers+=("$answer")
}
ping_window
(( $(requests "version") == 1 )) || fail "the programming half has not started 5 s after the click"
xdotool mousemove "$close_x" "$close_y" click 1
closed_at=$(awk -v c="$clicked" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - c }')
shot closing
for ((n = 0; n < 60 && $(requests "closing request") == 0; n++)); do
  no_dialog || fail "a \"not responding\" dialog appeared: $(wm_children)"
  # The closing request can come between the loop's check and this one, and the window
  # closes at once after it.
  if ! app_alive; then
    (( $(requests "closing request") > 0 )) || fail "the window closed during the upgrade"
    break
  fi
  (( n % 8 == 4 )) && ping_window
  sleep 0.5
done
wait "$devsim_pid"; status=$?; devsim_pid=
[[ $status -eq 0 ]] || fail "the device ended with $status"
wait_for 20 eval '! app_alive' || fail "the window did not close after the upgrade"
wait "$app_pid"; status=$?; app_pid=
[[ $status -eq 0 ]] || fail "exit code $status"
no_dialog || fail "a dialog appeared"
"$dump_check" "$tmp/paced.hex" || fail "the device's program memory does not hold the image"
echo "close box ${closed_at} s after \"Upgrade software\": no dialog, closed after the upgrade;" \
  "ping round trips ${answers[*]} ms"

echo "[${SECONDS} s]"
# ===== 5. the desktop at 192 dpi
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 192 /f >/dev/null 2>&1
start_program 2
facts scaled
python3 "$here/check_window.py" start "$tmp/scaled.json" 2 || fail "the window at 192 dpi differs (see above)"
pick_port 8
wait_shows 10 101 text '"Wrong COM Settings"'
shot scaled
red_status=$(pure_pixels "$shots/wine-scaled.png" 255 0 0 32 112 260 32)
(( red_status > 80 )) || fail "the scaled status line shows $red_status red pixels"
echo "at 192 dpi: client area $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["client"][2:])' "$tmp/scaled.json")"
kill "$app_pid"; wait "$app_pid" 2>/dev/null; app_pid=
echo "all cases passed"
