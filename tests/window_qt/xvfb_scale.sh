#!/usr/bin/env bash
# The real program on screens the desktop scales (run under xvfb-run with -noreset, so
# that the root window keeps the desktop's resources between programs). For each case the
# window must be its 249 x 104 layout times the whole scale factor, at (580, 123) times
# the factor, with the controls where the layout puts them: the port box's failed choice
# shows the two red texts, and the scaled window brought back to one pixel per unit
# matches the window at scale 1. Screenshots of every case stay in the screenshot folder.
#
# Usage: xvfb_scale.sh VANTOR2 CLOSE-TOOL SCREENSHOT-DIR
set -uo pipefail
vantor2=$1 close_tool=$2 shots=$3

# name | Xft.dpi the desktop sets (- none) | environment (- none) | whole factor expected
cases=(
  "plain           | -   | -                            | 1"
  "qt_scale_2      | -   | QT_SCALE_FACTOR=2            | 2"
  "desktop_192dpi  | 192 | -                            | 2"
  "desktop_144dpi  | 144 | -                            | 2"
  "desktop_120dpi  | 120 | -                            | 1"
  "qt_scale_1.5    | -   | QT_SCALE_FACTOR=1.5          | 2"
  "screens_1.25    | -   | QT_SCREEN_SCALE_FACTORS=1.25 | 1"
  "screens_2.6     | -   | QT_SCREEN_SCALE_FACTORS=2.6  | 3"
)
width=249 height=104 left=580 top=123

tmp=$(mktemp -d /tmp/vantor2-scale-XXXXXX)
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  wait 2>/dev/null
  xprop -root -remove RESOURCE_MANAGER 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
# wait_for and the other shared helpers; fail here counts instead of stopping, so every
# case is tried.
source "$(dirname "$0")/xvfb_common.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
mkdir -p "$shots"
rm -f "$shots"/*.png

# COM1 names a device that does not exist: picking it shows "Wrong COM Settings" and
# "Change COM" in red, so the window shows text on both halves, the port box and the bar.
xdg=$tmp/xdg
mkdir -p "$xdg/vantor2/ports"
ln -s "$tmp/no-such-device" "$xdg/vantor2/ports/COM1"

# Bounding box "x0 y0 x1 y1" of the pure red pixels of an image.
red_box() {  # image
  convert "$1" -depth 8 txt:- | awk -F'[(),: ]+' '
    /^[0-9]/ { if ($3 > 200 && $4 < 60 && $5 < 60) {
      if (n++ == 0) { x0 = x1 = $1; y0 = y1 = $2 }
      if ($1 < x0) x0 = $1; if ($1 > x1) x1 = $1; if ($2 < y0) y0 = $2; if ($2 > y1) y1 = $2 } }
    END { if (n) print x0, y0, x1, y1; else print "none" }'
}
red_shown() {  # file: a screenshot of the window area with red text in it
  import -window root -crop "$2" +repage "$1" 2>/dev/null && [[ $(red_box "$1") != none ]]
}

run_case() {  # name dpi environment factor
  local name=$1 dpi=$2 environment=$3 factor=$4
  local w=$((width * factor)) h=$((height * factor)) x=$((left * factor)) y=$((top * factor))
  if [[ $dpi == - ]]; then
    xprop -root -remove RESOURCE_MANAGER
  else
    xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$dpi"
  fi
  local settings=()
  [[ $environment == - ]] || settings=("$environment")
  env -u QT_SCALE_FACTOR -u QT_SCREEN_SCALE_FACTORS -u QT_ENABLE_HIGHDPI_SCALING \
      -u QT_SCALE_FACTOR_ROUNDING_POLICY -u QT_USE_PHYSICAL_DPI -u QT_FONT_DPI \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0" \
      XDG_CONFIG_HOME="$xdg" "${settings[@]}" "$vantor2" >"$tmp/$name.log" 2>&1 &
  app_pid=$!
  local wid
  wid=$(timeout 30 xdotool search --sync --name "Vantor2.5 Firmware") ||
    { cat "$tmp/$name.log" >&2; fail "$name: no window appeared"; return; }
  wid=${wid%%$'\n'*}
  local geometry
  geometry=$(xwininfo -id "$wid")
  grep -q "Absolute upper-left X:  $x\$" <<<"$geometry" &&
    grep -q "Absolute upper-left Y:  $y\$" <<<"$geometry" &&
    grep -q "Width: $w\$" <<<"$geometry" && grep -q "Height: $h\$" <<<"$geometry" ||
    fail "$name: expected ${w}x${h} at ($x, $y), the window is $(xwininfo -id "$wid" -shape | sed -n 's/.*-geometry //p')"

  # Pick COM1 with the keyboard; it fails to open and the red texts show.
  xdotool windowfocus "$wid"
  wait_for 10 bash -c "[[ \$(xdotool getwindowfocus 2>/dev/null) == $wid ]]" ||
    fail "$name: the window did not take the focus"
  xdotool key Down
  wait_for 20 red_shown "$shots/$name.png" "${w}x${h}+${x}+${y}" ||
    fail "$name: no red \"Wrong COM Settings\" after picking COM1"
  red[$name]=$(red_box "$shots/$name.png")
  scale[$name]=$factor
  echo "$name: ${w}x${h} at ($x, $y), red texts at ${red[$name]}"

  "$close_tool" "$wid" || fail "$name: could not ask the window to close"
  wait_for 10 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "$name: the program did not end"
  wait "$app_pid"; local status=$?; app_pid=
  [[ $status -eq 0 ]] || { cat "$tmp/$name.log" >&2; fail "$name: exit code $status"; }
}

declare -A red scale
for entry in "${cases[@]}"; do
  IFS='|' read -r name dpi environment factor <<<"$entry"
  run_case $name $dpi "$(echo $environment)" $factor
done

# The controls keep their proportions. The red texts' box is the plain window's box times
# the factor, give or take one scaled pixel (glyphs are drawn afresh at each size, not
# stretched). And each scaled window, brought back to one pixel per unit, is closer to the
# plain window than the plain window is to itself moved right by one pixel.
rmse() { compare -metric RMSE "$1" "$2" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p'; }
base=$shots/plain.png
if [[ -f $base && ${red[plain]:-none} != none ]]; then
  read -r bx0 by0 bx1 by1 <<<"${red[plain]}"
  convert "$base" -background '#efefef' -gravity northwest -splice 1x0 \
    -crop "${width}x${height}+0+0" +repage "$tmp/moved.png"
  limit=$(rmse "$tmp/moved.png" "$base")
  echo "plain window against itself moved by one pixel: RMSE $limit"
  for name in "${!scale[@]}"; do
    f=${scale[$name]}
    (( f > 1 )) && [[ ${red[$name]} != none ]] || continue
    read -r x0 y0 x1 y1 <<<"${red[$name]}"
    for pair in "$x0 $((bx0 * f))" "$y0 $((by0 * f))" "$((x1 + 1)) $(((bx1 + 1) * f))" \
                "$((y1 + 1)) $(((by1 + 1) * f))"; do
      read -r got want <<<"$pair"
      (( got - want <= f && want - got <= f )) ||
        fail "$name: red texts at ${red[$name]}, expected the plain window's ${red[plain]} times $f"
    done
    convert "$shots/$name.png" -filter box -resize "${width}x${height}!" "$tmp/back.png"
    distance=$(rmse "$tmp/back.png" "$base")
    echo "$name brought back to one pixel per unit: RMSE $distance"
    awk -v d="$distance" -v l="$limit" 'BEGIN { exit !(d < l) }' ||
      fail "$name: brought back to one pixel per unit it differs from the plain window by $distance (limit $limit)"
  done
fi

((failures == 0)) || exit 1
echo "screenshots: $shots"
