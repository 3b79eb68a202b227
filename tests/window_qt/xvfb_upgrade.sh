#!/usr/bin/env bash
# The real program in a real X window (run under xvfb-run): a virtual device paced at
# 19200 baud behind COM1, COM1 typed into the port box and Enter (which chooses no port),
# then the port picked with the keyboard, "Upgrade software" clicked,
# screenshots during the program-memory pass and at the end, the device's memory compared
# with the image, the window closed through its close request, exit code 0.
#
# Usage: xvfb_upgrade.sh VANTOR2 DEVSIM CLOSE-TOOL DUMP-CHECK SCREENSHOT-DIR
set -uo pipefail
vantor2=$1 devsim=$2 close_tool=$3 dump_check=$4 shots=$5

# The window sits at (580, 123) with no window manager to move or frame it.
win_x=580 win_y=123
tmp=$(mktemp -d /tmp/vantor2-xvfb-XXXXXX)
devsim_pid= app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  [[ -n $devsim_pid ]] && kill "$devsim_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_common.sh"
mkdir -p "$shots"
rm -f "$shots"/*.png

shot() {  # name
  import -window root "$shots/$1.png" &&
    convert "$shots/$1.png" -crop "249x104+${win_x}+${win_y}" +repage "$shots/$1-window.png"
}

# The device behind COM1.
xdg=$tmp/xdg
"$devsim" --link "$xdg/vantor2/ports/COM1" --once --dump "$tmp/dump.hex" --baud 19200 --verbose \
  >"$tmp/devsim.out" 2>"$tmp/devsim.log" &
devsim_pid=$!
wait_for 10 test -L "$xdg/vantor2/ports/COM1" || fail "the device did not come up"

# The program; its arguments are ignored. In the sanitizer build, libxkbcommon-x11 (loaded
# by Qt's X11 platform) hands strndup a counted string without a terminating NUL, which
# AddressSanitizer's strict string checks report as an overflow; they are off for it.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0" \
  XDG_CONFIG_HOME=$xdg "$vantor2" --no-such-option ignored.hex >"$tmp/app.log" 2>&1 &
app_pid=$!
wid=$(timeout 30 xdotool search --sync --name "Vantor2.5 Firmware") || { cat "$tmp/app.log" >&2; fail "no window appeared"; }
wid=${wid%%$'\n'*}
[[ "$(xdotool getwindowname "$wid")" == "Vantor2.5 Firmware " ]] ||
  fail "title is '$(xdotool getwindowname "$wid")'"
geometry=$(xwininfo -id "$wid")
grep -q "Absolute upper-left X:  $win_x" <<<"$geometry" &&
  grep -q "Absolute upper-left Y:  $win_y" <<<"$geometry" &&
  grep -q "Width: 249" <<<"$geometry" && grep -q "Height: 104" <<<"$geometry" ||
  fail "window geometry: $geometry"

# Keyboard focus to the window: the port box has it; Down picks the first entry, COM1.
xdotool windowfocus "$wid"
wait_for_focus
shot start
# Typed text chooses no port, not even COM1 typed whole and confirmed with Enter: the
# program does not open the device's line and "Upgrade software" stays hidden.
line=$(readlink -f "$xdg/vantor2/ports/COM1")
line_held() { find "/proc/$app_pid/fd" -lname "$line" 2>/dev/null | grep -q .; }
xdotool key ctrl+a type --delay 50 COM1
xdotool key Return
sleep 0.5
import -window root "$tmp/typed.png"
! line_held || fail "COM1 typed and Enter opened COM1"
[[ "$(button_area "$tmp/typed.png")" == "$(button_area "$shots/start.png")" ]] ||
  fail "COM1 typed and Enter showed \"Upgrade software\""
pick_first_port "$shots/start.png"
line_held || fail "COM1 picked with Down is not open"

# Press "Upgrade software".
xdotool mousemove "$((win_x + 136 + 48))" "$((win_y + 16 + 12))" click 1

# During the program-memory pass (the device has taken a few hundred of its writes).
program_pass_going() { (( $(grep -c "write program memory" "$tmp/devsim.log") >= 300 )); }
wait_for 120 program_pass_going || fail "the program-memory pass did not get going"
shot during
during_blue=$(blue_pixels "$shots/during.png")
during_bar=$(bar_filled "$shots/during.png")
echo "during the program pass: $during_blue blue status pixels, bar ${during_bar}% filled"

# The end: the device ends after answering the closing request.
wait_for 180 bash -c "! kill -0 $devsim_pid 2>/dev/null" || fail "the upgrade did not end"
wait "$devsim_pid"; devsim_status=$?; devsim_pid=
[[ $devsim_status -eq 0 ]] || fail "the device ended with $devsim_status"
finished() { shot end && (( $(bar_filled "$shots/end.png") >= 98 )); }
wait_for 20 finished || fail "the bar did not show full"
end_blue=$(blue_pixels "$shots/end.png")
echo "at the end: $end_blue blue status pixels, bar $(bar_filled "$shots/end.png")% filled"

(( during_blue > 20 )) || fail "no blue status text during the program pass"
(( during_bar > 3 && during_bar < 97 )) || fail "bar ${during_bar}% during the program pass"
(( end_blue > 20 )) || fail "no blue status text at the end"
"$dump_check" "$tmp/dump.hex" || fail "the device's program memory does not hold the image"

# Close the window as its close box does; the program ends with 0.
"$close_tool" "$wid" || fail "could not ask the window to close"
for ((i = 0; i < 100; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end when its window closed"
wait "$app_pid"; app_status=$?; app_pid=
[[ $app_status -eq 0 ]] || { cat "$tmp/app.log" >&2; fail "exit code $app_status"; }
echo "screenshots: $shots/during.png $shots/end.png"
