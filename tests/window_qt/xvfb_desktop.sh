#!/usr/bin/env bash
# The real program under a window manager that pings its windows (Debian's metacity), in
# Xvfb, with a virtual device paced at 19200 baud behind COM1:
#  1. During an upgrade the window answers the liveness ping; covered and uncovered it
#     is drawn whole again; a click on its close box brings no "not responding" dialog,
#     and the window closes only once the upgrade has ended well. The wake-up lines still
#     hold the version request back by about 3 s.
#  2. A second click on "Upgrade software" during an upgrade runs a second whole upgrade
#     after the first; Alt+F4 during that one closes the window once it has ended.
#  3. A device that goes away after an upgrade and comes back behind the same link (a new
#     pseudo-terminal, as an adapter plugged in again gets a new device node): the next
#     click on "Upgrade software" opens the port again first, and that upgrade succeeds too.
#     (Unpaced, so that it costs a few seconds.)
#
# Usage: xvfb_desktop.sh VANTOR2 DEVSIM PROBE DUMP-CHECK SCREENSHOT-DIR
set -uo pipefail
vantor2=$1 devsim=$2 probe=$3 dump_check=$4 shots=$5

tmp=$(mktemp -d /tmp/vantor2-desktop-XXXXXX)
xdg=$tmp/xdg
wm_pid= devsim_pid= app_pid= cover_pid=
cleanup() {
  for pid in $cover_pid $app_pid $devsim_pid $wm_pid; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_common.sh"
mkdir -p "$shots"
rm -f "$shots"/desktop-*.png

# --- the window manager. The X server runs without compositing (CMake starts Xvfb with
# the Composite extension off, which also leaves its windows without backing store): a
# window that is uncovered gets expose events and must draw itself again.
# managed_windows, wm_children and no_dialog come with it (xvfb_common.sh).
start_window_manager

# --- a device, the program, its window
pace=(--baud 19200)
start_device() {  # name, extra options
  local name=$1; shift
  "$devsim" --link "$xdg/vantor2/ports/COM1" "${pace[@]}" --verbose --dump "$tmp/$name.hex" "$@" \
    >"$tmp/$name.out" 2>"$tmp/$name.log" &
  devsim_pid=$!
  device_log=$tmp/$name.log
  wait_for 10 test -L "$xdg/vantor2/ports/COM1" || fail "the device did not come up"
}
requests() { grep -c "request   request #[0-9]*: $1" "$device_log"; }  # kind
app_alive() { kill -0 "$app_pid" 2>/dev/null; }

start_program() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0" \
    XDG_CONFIG_HOME=$xdg "$vantor2" >"$tmp/app.log" 2>&1 &
  app_pid=$!
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name "Vantor2.5 Firmware") || fail "no window appeared"
  wid=${wid%%$'\n'*}
  local info
  info=$(xwininfo -id "$wid")
  win_x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  win_y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  local extents
  extents=$(xprop -id "$wid" _NET_FRAME_EXTENTS | grep -o '[0-9]*' | tr '\n' ' ')
  read -r _ frame_right frame_top _ <<<"$extents"
  (( frame_top > 0 )) || fail "the window manager gave the window no title bar ($extents)"
  # The close box sits at the right end of the title bar.
  close_x=$((win_x + 249 + frame_right - frame_top / 2)) close_y=$((win_y - frame_top / 2))

  # Pick COM1 with the keyboard.
  xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
  wait_for_focus
  import -window root "$tmp/start.png"
  pick_first_port "$tmp/start.png"
}
click_upgrade() { xdotool mousemove "$((win_x + 136 + 48))" "$((win_y + 16 + 12))" click 1; }
program_writes_at_least() { (( $(requests "write program memory") >= $1 )); }

# Waits for the program to end by itself, the window never gone before the device has had
# `closings` closing requests; its exit code must be 0.
wait_for_program_end() {  # closings
  for ((i = 0; i < 1800; i++)); do
    if ! app_alive; then
      (( $(requests "closing request") >= $1 )) || fail "the window closed before the upgrade ended"
      wait "$app_pid"; local status=$?; app_pid=
      [[ $status -eq 0 ]] || { cat "$tmp/app.log" >&2; fail "exit code $status"; }
      return 0
    fi
    sleep 0.1
  done
  fail "the window did not close after the upgrade"
}

# The liveness ping, answered within 2 s (a window manager gives up after 5 s).
ping_round_trips=()
ping_window() {
  local answer
  answer=$("$probe" ping "$wid" 2000) || fail "the window did not answer the ping: $answer"
  ping_round_trips+=("$answer")
}

# Pixels of the cover's magenta in the window's client area.
magenta_pixels() {  # image
  convert "$1" -crop "249x104+${win_x}+${win_y}" -depth 8 txt:- |
    awk -F'[(),]' '/^[0-9]/ { if ($3 + 0 > 240 && $4 + 0 < 20 && $5 + 0 > 240) n++ } END { print n + 0 }'
}
# Pixels that differ between two screenshots in the window's rows above the bar (port
# box, upgrade button, status line).
controls_differ() {  # image image
  convert "$1" -crop "249x78+${win_x}+${win_y}" +repage "$tmp/controls-1.png"
  convert "$2" -crop "249x78+${win_x}+${win_y}" +repage "$tmp/controls-2.png"
  compare -metric AE "$tmp/controls-1.png" "$tmp/controls-2.png" null: 2>&1
}

# ===== 1. ping, cover and uncover, the close box during an upgrade
start_device first --once
start_program
click_upgrade
wait_for 60 program_writes_at_least 50 || fail "the program-memory pass did not get going"
for ((n = 0; n < 3; n++)); do ping_window; sleep 0.3; done

# Cover the window with another one and take it away again.
import -window root "$shots/desktop-before-cover.png"
coproc COVER { "$probe" cover "$((win_x - 10))" "$((win_y - 10))" 269 124; }
cover_pid=$COVER_PID
read -r -t 10 covered <&"${COVER[0]}" || fail "the covering window did not appear"
import -window root "$shots/desktop-covered.png"
(( $(magenta_pixels "$shots/desktop-covered.png") > 20000 )) || fail "the window was not covered"
exec {COVER[1]}>&-
wait "$cover_pid"; cover_pid=
redrawn() { import -window root "$shots/desktop-uncovered.png" && (( $(magenta_pixels "$shots/desktop-uncovered.png") == 0 )); }
wait_for 5 redrawn || fail "the uncovered window was not redrawn: $(magenta_pixels "$shots/desktop-uncovered.png") cover pixels left"
differ=$(controls_differ "$shots/desktop-before-cover.png" "$shots/desktop-uncovered.png")
[[ $differ == 0 ]] || fail "port box, button or status line drawn differently after uncovering ($differ pixels)"
(( $(blue_pixels "$shots/desktop-uncovered.png") > 20 )) || fail "no blue status text after uncovering"
(( $(requests "closing request") == 0 )) || fail "the upgrade ended before the window was uncovered"

# The close box, as a user clicks it: for the next 10 s no dialog, and the window stays.
xdotool mousemove "$close_x" "$close_y" click 1
for ((n = 0; n < 40; n++)); do
  no_dialog || fail "a window manager dialog appeared: $(wm_children)"
  app_alive || (( $(requests "closing request") > 0 )) || fail "the window closed during the upgrade"
  sleep 0.25
done
wait_for_program_end 1
wait "$devsim_pid"; status=$?; devsim_pid=
[[ $status -eq 0 ]] || fail "the device ended with $status"
"$dump_check" "$tmp/first.hex" || fail "the device's program memory does not hold the image"
no_dialog || fail "a window manager dialog appeared: $(wm_children)"
gap=$(awk '/wake-up   wake-up line/ && !w { w = substr($0, 2, 10) + 0 }
           /request   request #[0-9]*: version/ && !v { v = substr($0, 2, 10) + 0 }
           END { printf "%.3f", v - w }' "$device_log")
awk -v g="$gap" 'BEGIN { exit !(g >= 2.9) }' || fail "the version request came $gap s after the first wake-up line"
echo "first upgrade: version request $gap s after the first wake-up line;" \
  "ping round trips ${ping_round_trips[*]} ms"

# ===== 2. a second click on "Upgrade software" during an upgrade, Alt+F4 during the second
start_device second
start_program
click_upgrade
wait_for 60 program_writes_at_least 50 || fail "the program-memory pass did not get going"
click_upgrade
wait_for 120 program_writes_at_least $((1177 + 50)) || fail "no second upgrade"
xdotool key alt+F4  # through the window manager's own key binding
wait_for_program_end 2
kill "$devsim_pid"; wait "$devsim_pid"; devsim_pid=
no_dialog || fail "a window manager dialog appeared: $(wm_children)"
"$dump_check" "$tmp/second.hex" || fail "the device's program memory does not hold the image"
grep -q "requests by command: 00:2 02:2354 03:480 05:32 06:2," "$device_log" ||
  fail "not two whole upgrades: $(grep summary "$device_log")"
# One upgrade after the other: every line of the second (its wake-up lines included)
# comes after the first one's closing request.
order=$(awk '/closing request/ { c++ } /wake-up   wake-up line/ { w[c + 0]++ } /request   request #[0-9]*: version/ { v[c + 0]++ }
             END { printf "%d %d %d %d", w[0], v[0], w[1], v[1] }' "$device_log")
[[ $order == "10 1 10 1" ]] || fail "wake-up lines and version requests before/after the first closing: $order"
echo "second upgrade ran after the first; the window closed after it"

# ===== 3. the device goes and comes back behind the same link between two upgrades
pace=()
device_ended() { ! kill -0 "$devsim_pid" 2>/dev/null; }
run_device_to_its_end() {  # name
  wait_for 60 device_ended || fail "$1: the upgrade did not reach the device's closing request"
  wait "$devsim_pid"; local status=$?; devsim_pid=
  [[ $status -eq 0 ]] || fail "$1: the device ended with $status"
  "$dump_check" "$tmp/$1.hex" || fail "$1: the device's program memory does not hold the image"
}
start_device replug-first --once
start_program
click_upgrade
run_device_to_its_end replug-first  # --once: it ends after the closing request, its link gone
start_device replug-second --once   # a new pseudo-terminal behind the same link
click_upgrade
run_device_to_its_end replug-second
shown_blue() { import -window root "$shots/desktop-replugged.png" && (( $(blue_pixels "$shots/desktop-replugged.png") > 20 )); }
wait_for 10 shown_blue || fail "the second upgrade did not end in the blue success text"
xdotool key alt+F4
wait_for_program_end 1
echo "a device that came back behind the same link: the next click opened it again and the upgrade succeeded"
