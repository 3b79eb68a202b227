#!/usr/bin/env bash
# The real program in a real X window (run under xvfb-run) while the device behind COM1 comes
# and goes, pressed with real input each time:
#  1. COM1 links to a virtual device; COM1 picked, "Upgrade software" pressed: the device's
#     memory holds the image; the device ends and its link goes with it;
#  2. COM1 links to another virtual device on another pseudo-terminal; pressed again without
#     choosing the port again: the window opens the new one, whose memory holds the image;
#  3. the device ends, its link gone; pressed again: COM1 now leads to the built-in UART
#     ttyS0 (a pseudo-terminal that records what reaches it), which nobody chose: the window
#     shows "Wrong COM Settings" and "Change COM" in red, hides the button and sends nothing
#     there;
#  4. a device links COM1 back; the port chosen again with the keyboard and pressed: its
#     memory holds the image.
# The machine the COM names see is a tree of the test's own (VANTOR2_DEVICE_ROOT).
#
# Usage: xvfb_replug.sh VANTOR2 DEVSIM CLOSE-TOOL DUMP-CHECK
set -uo pipefail
vantor2=$1 devsim=$2 close_tool=$3 dump_check=$4

win_x=580 win_y=123
tmp=$(mktemp -d /tmp/vantor2-replug-XXXXXX)
devsim_pid= app_pid= uart_pid=
cleanup() {
  for pid in $app_pid $devsim_pid $uart_pid; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_common.sh"

# Count of pure-red text pixels in the status line's and the hint's area.
red_pixels() {  # image
  convert "$1" -crop "230x18+$((win_x + 16))+$((win_y + 55))" -depth 8 txt:- |
    awk -F'[(),]' '/^[0-9]/ { if ($3 + 0 > 200 && $4 + 0 < 80 && $5 + 0 < 80) n++ } END { print n + 0 }'
}

# The built-in port ttyS0 with a UART behind it, as sysfs shows one; its node a
# pseudo-terminal whose other end records every byte in uart.bytes.
machine=$tmp/machine
mkdir -p "$machine/sys/devices/platform/serial8250/tty/ttyS0" "$machine/sys/class/tty/ttyS0" "$machine/dev"
ln -s "$machine/sys/devices/platform/serial8250/tty/ttyS0" "$machine/sys/class/tty/ttyS0/device"
echo 4 >"$machine/sys/class/tty/ttyS0/type"
python3 - "$machine/dev/ttyS0" "$tmp/uart.bytes" <<'PY' &
import os, pty, sys, tty
master, slave = pty.openpty()
tty.setraw(slave)
os.symlink(os.ttyname(slave), sys.argv[1])
with open(sys.argv[2], "wb", buffering=0) as out:
    while True:
        out.write(os.read(master, 4096))
PY
uart_pid=$!
wait_for 10 test -L "$machine/dev/ttyS0" || fail "the UART did not come up"
: >"$tmp/uart.bytes"

xdg=$tmp/xdg
link=$xdg/vantor2/ports/COM1
start_device() {  # name
  "$devsim" --link "$link" --once --dump "$tmp/$1.hex" --verbose >"$tmp/$1.out" 2>"$tmp/$1.log" &
  devsim_pid=$!
  wait_for 10 test -L "$link" || fail "device $1 did not come up"
}
# Presses "Upgrade software" and waits for the device to end well with the image in memory.
upgrade_on() {  # name
  xdotool mousemove "$((win_x + 136 + 48))" "$((win_y + 16 + 12))" click 1
  wait_for 120 bash -c "! kill -0 $devsim_pid 2>/dev/null" || fail "the upgrade on device $1 did not end"
  wait "$devsim_pid"; local status=$?; devsim_pid=
  [[ $status -eq 0 ]] || fail "device $1 ended with $status"
  "$dump_check" "$tmp/$1.hex" || fail "the memory of device $1 does not hold the image"
  finished() { import -window root "$tmp/end.png" && (( $(bar_filled "$tmp/end.png") >= 98 )); }
  wait_for 20 finished || fail "the bar did not show full after device $1"
  [[ ! -e $link ]] || fail "the link of device $1 stayed"
  echo "device $1: upgraded"
}

start_device first
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0" \
  XDG_CONFIG_HOME=$xdg VANTOR2_DEVICE_ROOT=$machine "$vantor2" >"$tmp/app.log" 2>&1 &
app_pid=$!
wid=$(timeout 30 xdotool search --sync --name "Vantor2.5 Firmware") || { cat "$tmp/app.log" >&2; fail "no window appeared"; }
wid=${wid%%$'\n'*}
xdotool windowfocus "$wid"
wait_for_focus
import -window root "$tmp/start.png"
no_button=$(button_area "$tmp/start.png")
pick_first_port "$tmp/start.png"

# 1. The first device.
upgrade_on first

# 2. Another device on another pseudo-terminal behind the same link: the press follows it.
start_device second
upgrade_on second

# 3. The link gone: COM1 would now lead to the UART; the press refuses and sends nothing.
xdotool mousemove "$((win_x + 136 + 48))" "$((win_y + 16 + 12))" click 1
refused() {
  import -window root "$tmp/refused.png" && [[ "$(button_area "$tmp/refused.png")" == "$no_button" ]] &&
    (( $(red_pixels "$tmp/refused.png") > 20 ))
}
wait_for 20 refused || fail "no \"Wrong COM Settings\" after the link was removed" \
  "(red pixels $(red_pixels "$tmp/refused.png"), UART got $(wc -c <"$tmp/uart.bytes") bytes)"
sleep 1  # what the window would send comes at once, the wake-up lines 300 ms apart
[[ ! -s $tmp/uart.bytes ]] || fail "bytes reached the UART nobody chose: $(head -c 40 "$tmp/uart.bytes" | od -c | head -2)"
echo "link removed: Wrong COM Settings, nothing sent to the UART"

# 4. A device behind the link again; COM1 chosen again with the keyboard (Down to COM2,
# which leads nowhere, and Up to COM1).
start_device third
xdotool mousemove "$((win_x + 16 + 30))" "$((win_y + 16 + 12))" click 1
xdotool key Down
sleep 0.5
xdotool key Up
shown() { import -window root "$tmp/now.png" && [[ "$(button_area "$tmp/now.png")" != "$no_button" ]]; }
wait_for 20 shown || fail "\"Upgrade software\" did not appear after choosing COM1 again"
upgrade_on third
[[ ! -s $tmp/uart.bytes ]] || fail "bytes reached the UART nobody chose"

"$close_tool" "$wid" || fail "could not ask the window to close"
for ((i = 0; i < 100; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end when its window closed"
wait "$app_pid"; app_status=$?; app_pid=
[[ $app_status -eq 0 ]] || { cat "$tmp/app.log" >&2; fail "exit code $app_status"; }
