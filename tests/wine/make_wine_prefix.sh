#!/bin/sh
# Makes a fresh, private Wine prefix for the Windows tests at $1, headless: no display, no
# installer dialogs, nothing read from stdin. COM1..COM11 are kept free of the machine's own
# serial ports (Wine would map /dev/ttyS0.. to them), so a test reaches only the devices it
# links into dosdevices itself.
set -eu
prefix=$1
: "${VANTOR2_WINE:?}" "${VANTOR2_WINESERVER:?}"
export WINEPREFIX="$prefix"
[ -d "$prefix" ] && WINEPREFIX="$prefix" "$VANTOR2_WINESERVER" -k >/dev/null 2>&1 || true
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
"$VANTOR2_WINE" wineboot -i </dev/null >/dev/null 2>&1
for n in 1 2 3 4 5 6 7 8 9 10 11; do
  "$VANTOR2_WINE" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
done
"$VANTOR2_WINESERVER" -w </dev/null >/dev/null 2>&1
[ -f "$prefix/system.reg" ] || { echo "no Wine prefix made in $prefix" >&2; exit 1; }
echo "Wine prefix ready in $prefix"
