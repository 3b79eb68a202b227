#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it as a user would get it and
# as a distribution would take it: its exact file list, its control fields, the unpacked
# programs and their hardening, the desktop entry, the icons, the manual pages, the
# copyright file and changelog, and lintian's verdict.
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
  [[ $depends == *fonts-liberation2* ]] || fail "Depends lacks fonts-liberation2 (the window's face)"
fi

# --- exact file list: the three programs and the extras, nothing else ---------------
expected=(
  ./usr/bin/vantor2-cli
  ./usr/bin/vantor2-devsim
  ./usr/share/doc/vantor2/changelog.gz
  ./usr/share/doc/vantor2/copyright
  ./usr/share/lintian/overrides/vantor2
  ./usr/share/man/man1/vantor2-cli.1.gz
  ./usr/share/man/man1/vantor2-devsim.1.gz
  ./usr/share/vantor2/result-record.schema.json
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

# What man-db reads of each page: the NAME line that lexgrog extracts for whatis and
# apropos (it must name the page's program), and man's own warnings at the width lintian
# formats pages with. Both checks are first shown a page with known faults, so that a
# tool that says nothing cannot pass for a clean page.
man_warnings() {  # page
  LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null
}
if command -v lexgrog >/dev/null && command -v man >/dev/null; then
  printf '.TH BAD 1\n.SH DESCRIPTION\nNo name section.\n.NOSUCHMACRO\n' | gzip -n >"$tmp/bad.1.gz"
  lexgrog "$tmp/bad.1.gz" >/dev/null 2>&1 && fail "lexgrog accepts a page without a NAME section"
  [[ -n $(man_warnings "$tmp/bad.1.gz") ]] || fail "man --warnings is silent on an undefined macro"
  for page in "$root"/usr/share/man/man1/*.gz; do
    name=$(basename "$page" .1.gz)
    whatis=$(lexgrog "$page" 2>&1) || fail "lexgrog cannot read $name.1: $whatis"
    [[ $whatis == *": \"$name - "* ]] || fail "lexgrog reads $name.1 as $whatis"
    warnings=$(man_warnings "$page")
    [[ -z $warnings ]] || fail "$name.1: man --warnings: $warnings"
  done
else
  fail "lexgrog or man missing (scripts/setup.sh installs man-db)"
fi

# --- licence and release history -----------------------------------------------------
# The copyright file is Debian's machine-readable format with LICENSE's own notice and
# licence text; the changelog is the tree's, its latest entry this very release.
doc="$root/usr/share/doc/vantor2"
copyright="$doc/copyright"
if [[ -f $copyright ]]; then
  [[ $(head -n1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "copyright does not start with the machine-readable Format line"
  notice=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")
  [[ -n $notice ]] || fail "LICENSE has no copyright notice"
  grep -qxF "Copyright: $notice" "$copyright" || fail "copyright lacks 'Copyright: $notice'"
  grep -qxF "Files: *" "$copyright" || fail "copyright has no paragraph for every file (Files: *)"
  [[ $(grep -cxF "License: Expat" "$copyright") -eq 2 ]] ||
    fail "copyright should name Expat for the files and give its text once"
  # The stand-alone licence paragraph, unfolded: " ." is an empty line.
  awk '/^License: Expat$/ { n++; next } n == 2 && /^ / { print } n == 2 && !/^ / { exit }' "$copyright" |
    sed -e 's/^ //' -e 's/^\.$//' >"$tmp/copyright.license"
  sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE" >"$tmp/license"
  diff -u "$tmp/license" "$tmp/copyright.license" >"$tmp/license.diff" ||
    { fail "the licence text in copyright differs from LICENSE:"; cat "$tmp/license.diff"; }
fi
changelog="$doc/changelog.gz"
if [[ -f $changelog ]]; then
  zcat "$changelog" >"$tmp/changelog"
  cmp -s "$tmp/changelog" "$source/packaging/changelog" ||
    fail "the installed changelog is not packaging/changelog"
  entry() { dpkg-parsechangelog -l "$tmp/changelog" -S "$1" 2>&1; }
  [[ $(entry Source) == vantor2 ]] || fail "changelog names the package '$(entry Source)'"
  [[ $(entry Version) == "$version" ]] ||
    fail "the changelog's latest entry is $(entry Version); this release is $version (add its entry)"
  [[ $(entry Maintainer) == "$(field Maintainer)" ]] ||
    fail "changelog signed by '$(entry Maintainer)', the package's Maintainer is '$(field Maintainer)'"
fi

# --- hardened programs ---------------------------------------------------------------
# What each hardening flag leaves in a program: a position-independent executable, the
# relocations read-only (RELRO) once all symbols are bound at start (BIND_NOW), the stack
# protector's failure routine and the C library's checked calls linked in.
for prog in "$root"/usr/bin/*; do
  name=$(basename "$prog")
  dynamic=$(readelf -d "$prog")
  headers=$(readelf -hlW "$prog")
  symbols=$(readelf --dyn-syms -W "$prog" | awk '{ print $8 }')
  grep -q 'Type: *DYN' <<<"$headers" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" ||
    fail "$name is not a position-independent executable"
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$name has no read-only relocations (relro)"
  grep -q 'FLAGS_1.* NOW' <<<"$dynamic" || fail "$name binds its symbols lazily (no bindnow)"
  grep -q '^__stack_chk_fail@' <<<"$symbols" || fail "$name is built without the stack protector"
  grep -qE '^__[a-z_]+_chk@' <<<"$symbols" || fail "$name calls no checked C library routine (no fortify)"
done

# --- lintian -------------------------------------------------------------------------
# No error, warning or note at all. Every override the package keeps carries its reason
# on the line above it, and one that no longer matches anything fails (unused-override).
overrides="$root/usr/share/lintian/overrides/vantor2"
if [[ -f $overrides ]]; then
  awk '/^[^#[:space:]]/ && prev !~ /^#/ { print "line " NR ": " $0 } { prev = $0 }' "$overrides" >"$tmp/bare"
  [[ ! -s $tmp/bare ]] || { fail "lintian overrides without a reason on the line above:"; cat "$tmp/bare"; }
fi
if command -v lintian >/dev/null; then
  # (--show-overrides is left out: with it, lintian counts the overridden notes as failures.)
  lintian --fail-on error,warning,info --display-info "$deb" >"$tmp/lintian" 2>&1
  rc=$?
  grep -v '^running with root privileges' "$tmp/lintian"
  [[ $rc -eq 0 ]] || fail "lintian reports problems (exit $rc)"
else
  fail "lintian missing (scripts/setup.sh installs it)"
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
