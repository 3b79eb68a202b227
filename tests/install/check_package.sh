#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it as a user would get it:
# its exact file list, its control fields, the unpacked programs, the desktop entry,
# the icons and the manual pages.
#
#   check_package.sh CPACK BUILD_DIR SOURCE_DIR VERSION WITH_WINDOW(ON|OFF)
#
# Works in a temporary folder of its own (cpack -B), so the build tree keeps no package
# and other tests are not disturbed. Exit 77 (skipped) only when dpkg-deb is missing.
set -uo pipefail

cpack=$1 build=$2 source=$3 version=$4 window=$5

command -v dpkg-deb >/dev/null || { echo "dpkg-deb missing: skipped"; exit 77; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vantor2-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- build the package ------------------------------------------------------------
# Under a restrictive umask, so that folders which would carry it into the package show.
if ! (umask 027 && "$cpack" -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake") >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack -G DEB failed"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb="$tmp/out/vantor2_${version}_${arch}.deb"
if [[ ! -f $deb ]]; then
  echo "FAIL: expected $(basename "$deb"); cpack made:"; ls -l "$tmp/out"
  exit 1
fi

# --- control fields ---------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == vantor2 ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', the build says $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == electronics ]] || fail "Section is '$(field Section)'"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
echo "Depends: $depends"
[[ -n $depends ]] || fail "Depends is empty (dpkg-shlibdeps did not run?)"
[[ $depends == *libc6* ]] || fail "Depends lacks libc6"
[[ $depends == *libstdc++6* ]] || fail "Depends lacks libstdc++6"
if [[ $window == ON ]]; then
  [[ $depends == *libqt6widgets6* ]] || fail "Depends lacks libqt6widgets6"
fi

# --- exact file list: the three programs and the extras, nothing else ---------------
expected=(
  ./usr/bin/vantor2-cli
  ./usr/bin/vantor2-devsim
  ./usr/share/man/man1/vantor2-cli.1.gz
  ./usr/share/man/man1/vantor2-devsim.1.gz
)
if [[ $window == ON ]]; then
  expected+=(
    ./usr/bin/vantor2
    ./usr/share/applications/vantor2.desktop
    ./usr/share/man/man1/vantor2.1.gz
  )
  for size in 32 48 64 128 256; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/vantor2.png")
  done
fi
dpkg-deb -c "$deb" >"$tmp/contents"
# Columns: mode owner size date time path [-> target]; keep the paths of all but folders.
awk '$1 !~ /^d/ { print $6 }' "$tmp/contents" | sort >"$tmp/files"
printf '%s\n' "${expected[@]}" | sort >"$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/files" >"$tmp/files.diff"; then
  fail "package file list differs from the expected one (- missing, + unexpected):"
  cat "$tmp/files.diff"
fi
while read -r mode owner _ _ _ path _; do
  [[ $owner == root/root ]] || fail "$path owned by $owner"
  if [[ $mode == d* ]]; then
    [[ $mode == drwxr-xr-x ]] || fail "$path has mode $mode"
  elif [[ $path == ./usr/bin/* ]]; then
    [[ $mode == -rwxr-xr-x ]] || fail "$path has mode $mode"
  else
    [[ $mode == -rw-r--r-- ]] || fail "$path has mode $mode"
  fi
done <"$tmp/contents"

# --- the unpacked package -----------------------------------------------------------
root="$tmp/root"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }

# The programs must not look for libraries in the build tree.
for prog in "$root"/usr/bin/*; do
  if readelf -d "$prog" | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
    fail "$(basename "$prog") has a run path into the build tree"
  fi
done

out=$("$root/usr/bin/vantor2-cli" --version 2>&1)
rc=$?
[[ $rc -eq 0 ]] || fail "vantor2-cli --version exited $rc"
[[ $(head -n1 <<<"$out") == "vantor2-cli $version" ]] || fail "vantor2-cli --version printed '$out'"
out=$("$root/usr/bin/vantor2-devsim" --version 2>&1)
[[ $(head -n1 <<<"$out") == "vantor2-devsim $version" ]] || fail "vantor2-devsim --version printed '$out'"
"$root/usr/bin/vantor2-devsim" --help >"$tmp/devsim.help" 2>&1
rc=$?
[[ $rc -eq 0 ]] || fail "vantor2-devsim --help exited $rc"
"$root/usr/bin/vantor2-cli" --help >"$tmp/cli.help" 2>&1
rc=$?
[[ $rc -eq 0 ]] || fail "vantor2-cli --help exited $rc"

# Each manual page documents every option its program's --help names. Roff writes a
# minus as "\-"; font changes (\fB...\fR) are dropped before searching.
man_text() { zcat "$1" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(em/-/g'; }
for prog in cli devsim; do
  page="$root/usr/share/man/man1/vantor2-$prog.1.gz"
  [[ -f $page ]] || continue
  text=$(man_text "$page")
  grep -q "^\.TH VANTOR2-${prog^^} 1 " <<<"$text" || fail "vantor2-$prog.1 has no proper .TH line"
  for opt in $(grep -oE -- '--[a-z][a-z0-9-]*' "$tmp/$prog.help" | sort -u); do
    grep -qF -- "$opt" <<<"$text" || fail "vantor2-$prog.1 does not document $opt (named by --help)"
  done
done
if command -v groff >/dev/null; then
  for page in "$root"/usr/share/man/man1/*.gz; do
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [[ -z $warnings ]] || fail "$(basename "$page"): groff warns: $warnings"
  done
fi

if [[ $window == ON ]]; then
  desktop="$root/usr/share/applications/vantor2.desktop"
  if command -v desktop-file-validate >/dev/null; then
    report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
    [[ -z $report ]] || fail "desktop-file-validate: $report"
  else
    fail "desktop-file-validate missing (scripts/setup.sh installs desktop-file-utils)"
  fi
  # The entry starts the installed program and names the installed icon.
  exec_cmd=$(sed -n 's/^Exec=//p' "$desktop")
  [[ -x "$root/usr/bin/${exec_cmd%% *}" ]] || fail "Exec=$exec_cmd is not an installed program"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  for size in 32 48 64 128 256; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    info=$(file -b "$png" 2>&1)
    [[ $info == "PNG image data, $size x $size, 8-bit/color RGBA"* ]] ||
      fail "$png: '$info', expected a ${size}x${size} RGBA PNG"
    # The same pixels as the window's icon, scaled up nearest-neighbour.
    diff_pixels=$(convert "$source/icons/vantor2.xpm" -filter point -resize "${size}x${size}" png32:- |
                  compare -metric AE - "$png" null: 2>&1)
    [[ $diff_pixels == 0 ]] ||
      fail "$png differs from icons/vantor2.xpm in $diff_pixels pixels (run packaging/icons/render_icons.py)"
  done
fi

if ((failures > 0)); then
  echo "$failures check(s) failed; package contents:"
  cat "$tmp/contents"
  exit 1
fi
echo "package $(basename "$deb") checked"
