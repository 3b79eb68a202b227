# Helpers the real-window tests share (sourced). The caller sets win_x and win_y, the
# screen position of the window's client area, and tmp, its scratch folder.

fail() {
  echo "FAIL: $*" >&2
  for log in "$tmp"/*.log; do
    [[ -f $log ]] || continue
    echo "--- $(basename "$log") (last lines)" >&2
    tail -n 5 "$log" >&2
  done
  exit 1
}

# Polls a condition every 0.1 s for up to $1 seconds.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Pixels of one row of the screen as "x r g b" lines (0..255 each).
row_pixels() {  # image x y width
  convert "$1" -crop "${4}x1+$2+$3" -depth 8 txt:- |
    sed -n 's/^\([0-9]*\),[0-9]*: (\([0-9.]*\),\([0-9.]*\),\([0-9.]*\).*/\1 \2 \3 \4/p'
}

# Count of pure-blue text pixels in the status line's area.
blue_pixels() {  # image
  convert "$1" -crop "230x18+$((win_x + 16))+$((win_y + 55))" -depth 8 txt:- |
    awk -F'[(),]' '/^[0-9]/ { if ($3 + 0 < 80 && $4 + 0 < 80 && $5 + 0 > 200) n++ } END { print n + 0 }'
}

# Share (percent) of the progress bar's inner width drawn like its left end.
bar_filled() {  # image
  local y=$((win_y + 80 + 8)) x0=$((win_x + 8 + 3)) width=227
  row_pixels "$1" "$x0" "$y" "$width" | awk '
    NR == 1 { r = $2; g = $3; b = $4 }
    { d = ($2 - r) ^ 2 + ($3 - g) ^ 2 + ($4 - b) ^ 2; if (d < 300) n++ }
    END { printf "%d\n", n * 100 / NR }'
}

# Mean brightness of the "Upgrade software" button's area: it changes when the button shows.
button_area() {  # image
  convert "$1" -crop "97x25+$((win_x + 136))+$((win_y + 16))" -format '%[fx:mean]' info:
}

# Waits until the window $wid has the keyboard focus.
wait_for_focus() {
  has_focus() { [[ "$(xdotool getwindowfocus 2>/dev/null)" == "$wid" ]]; }
  wait_for 10 has_focus || fail "the window did not take the focus"
}

# The port box has the focus: Down picks its first entry, COM1. Waits until "Upgrade
# software" shows, against a screenshot taken before.
pick_first_port() {  # screenshot-before
  local before
  before=$(button_area "$1")
  xdotool key Down
  button_changed() { import -window root "$tmp/now.png" && [[ "$(button_area "$tmp/now.png")" != "$before" ]]; }
  wait_for 20 button_changed || fail "\"Upgrade software\" did not appear after picking COM1"
}

# Starts the window manager that pings its windows (metacity, without compositing) and
# waits until it runs; sets wm_pid.
start_window_manager() {
  metacity --replace --sm-disable --compositor=none >"$tmp/wm.log" 2>&1 &
  wm_pid=$!
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_for 20 wm_ready || fail "the window manager did not start"
}

# Windows the window manager manages, and what it has started (its "not responding" dialog
# is a zenity child). no_dialog: the one window, and no dialog.
managed_windows() { xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*' | wc -l; }
wm_children() { pgrep -P "$wm_pid" -a; }
no_dialog() { [[ "$(managed_windows)" -le 1 && -z "$(wm_children)" ]]; }
