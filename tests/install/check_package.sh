#!/usr/bin/env bash
# Builds the Debian packages from the build tree (vantor2-cli, and vantor2 with the window)
# and checks them as a user would get them and as a distribution would take them: their
# exact file lists, their control fields, the unpacked programs and their hardening, the
# desktop entry, the icons, the manual pages, the copyright file and changelog, and
# lintian's verdict. vantor2-cli, meant for headless line PCs, must pull in no Qt library
# (neither through its Depends nor through the libraries its programs load) and, installed
# alone, must run an upgrade against its own virtual device.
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

# --- build the packages -----------------------------------------------------------
# Under a restrictive umask, so that folders which would carry it into a package show.
if ! (umask 027 && "$cpack" -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake") >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack -G DEB failed"
  exit 1
fi
arch=$(dpkg --print-architecture)
packages=(vantor2-cli)
[[ $window == ON ]] && packages+=(vantor2)
declare -A debs
for package in "${packages[@]}"; do
  debs[$package]="$tmp/out/${package}_${version}_${arch}.deb"
done
made=$(cd "$tmp/out" && ls -1 -- *.deb 2>/dev/null | sort)
wanted=$(for package in "${packages[@]}"; do basename "${debs[$package]}"; done | sort)
if [[ $made != "$wanted" ]]; then
  echo "FAIL: expected the packages:"; echo "$wanted"; echo "cpack made:"; ls -l "$tmp/out"
  exit 1
fi

# Each package's files: the programs and extras it carries, and its own documentation
# folder and lintian overrides.
expected_files() {  # package
  local package=$1
  printf '%s\n' "./usr/share/doc/$package/changelog.gz" "./usr/share/doc/$package/copyright" \
    "./usr/share/lintian/overrides/$package"
  if [[ $package == vantor2-cli ]]; then
    printf '%s\n' ./usr/bin/vantor2-cli ./usr/bin/vantor2-devsim \
      ./usr/share/man/man1/vantor2-cli.1.gz ./usr/share/man/man1/vantor2-devsim.1.gz \
      ./usr/share/vantor2/result-record.schema.json ./usr/share/vantor2/sql/postgresql.sql \
      ./usr/share/vantor2/sql/sqlite.sql ./usr/share/vantor2/sql/sqlserver.sql
  else
    printf '%s\n' ./usr/bin/vantor2 ./usr/share/applications/vantor2.desktop ./usr/share/man/man1/vantor2.1.gz
    for size in 32 48 64 128 256; do
      echo "./usr/share/icons/hicolor/${size}x${size}/apps/vantor2.png"
    done
  fi
}

for package in "${packages[@]}"; do
  deb=${debs[$package]}
  # --- control fields -------------------------------------------------------------
  field() { dpkg-deb -f "$deb" "$1"; }
  [[ $(field Package) == "$package" ]] || fail "$package: Package is '$(field Package)'"
  [[ $(field Version) == "$version" ]] || fail "$package: Version is '$(field Version)', the build says $version"
  [[ $(field Architecture) == "$arch" ]] || fail "$package: Architecture is '$(field Architecture)'"
  [[ $(field Section) == electronics ]] || fail "$package: Section is '$(field Section)'"
  [[ -n $(field Maintainer) ]] || fail "$package: no Maintainer"
  [[ -n $(field Description) ]] || fail "$package: no Description"
  depends=$(field Depends)
  echo "$package Depends: $depends"
  [[ -n $depends ]] || fail "$package: Depends is empty (dpkg-shlibdeps did not run?)"
  [[ $depends == *libc6* ]] || fail "$package: Depends lacks libc6"
  [[ $depends == *libstdc++6* ]] || fail "$package: Depends lacks libstdc++6"
  relations="$(field Depends), $(field Pre-Depends), $(field Recommends)"
  if [[ $package == vantor2 ]]; then
    [[ $depends == *libqt6widgets6* ]] || fail "vantor2: Depends lacks libqt6widgets6"
    [[ $depends == *fonts-liberation2* ]] || fail "vantor2: Depends lacks fonts-liberation2 (the window's face)"
    # The window does not use the console program.
    [[ $relations != *vantor2-cli* ]] || fail "vantor2 depends on vantor2-cli: $relations"
  else
    [[ ${relations,,} != *qt* ]] || fail "vantor2-cli pulls in Qt: $relations"
    [[ $relations != *fonts-* ]] || fail "vantor2-cli pulls in the window's font: $relations"
  fi

  # --- exact file list --------------------------------------------------------------
  dpkg-deb -c "$deb" >"$tmp/$package.contents"
  # Columns: mode owner size date time path [-> target]; keep the paths of all but folders.
  awk '$1 !~ /^d/ { print $6 }' "$tmp/$package.contents" | sort >"$tmp/$package.files"
  expected_files "$package" | sort >"$tmp/$package.expected"
  if ! diff -u "$tmp/$package.expected" "$tmp/$package.files" >"$tmp/$package.diff"; then
    fail "$package: file list differs from the expected one (- missing, + unexpected):"
    cat "$tmp/$package.diff"
  fi
  while read -r mode owner _ _ _ path _; do
    [[ $owner == root/root ]] || fail "$package: $path owned by $owner"
    if [[ $mode == d* ]]; then
      [[ $mode == drwxr-xr-x ]] || fail "$package: $path has mode $mode"
    elif [[ $path == ./usr/bin/* ]]; then
      [[ $mode == -rwxr-xr-x ]] || fail "$package: $path has mode $mode"
    else
      [[ $mode == -rw-r--r-- ]] || fail "$package: $path has mode $mode"
    fi
  done <"$tmp/$package.contents"
done

# --- the unpacked packages, all in one tree -------------------------------------------
root="$tmp/root"
for package in "${packages[@]}"; do
  dpkg-deb -x "${debs[$package]}" "$root" || { echo "FAIL: dpkg-deb -x $package"; exit 1; }
done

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

# --- vantor2-cli on a line PC without Qt ----------------------------------------------
# Every library its programs load, the ones those load included, as the dynamic loader
# finds them: none of Qt (nor any other graphical library).
for prog in vantor2-cli vantor2-devsim; do
  libraries=$(ldd "$root/usr/bin/$prog" 2>&1) || fail "ldd $prog: $libraries"
  graphical=$(grep -iE 'libQt|libGL|libX11|libxcb|libwayland|libfontconfig|libfreetype' <<<"$libraries")
  [[ -z $graphical ]] || fail "$prog loads graphical libraries: $graphical"
done
# Installed alone (dpkg into a root of its own, where no other package of the tree is),
# its programs run a whole upgrade: its virtual device on a pseudo-terminal, linked as
# COM1 of a ports folder of the test's own, ends after the closing request and dumps its
# memory, which must hold the built-in image.
alone="$tmp/alone"
mkdir -p "$alone/var/lib/dpkg/info" "$alone/var/lib/dpkg/updates" "$tmp/config/vantor2/ports" "$tmp/machine"
touch "$alone/var/lib/dpkg/status"
if dpkg --root="$alone" --force-depends --force-script-chrootless -i "${debs[vantor2-cli]}" >"$tmp/dpkg.log" 2>&1; then
  installed=$(dpkg-query --root="$alone" -W -f='${Package}\n' 2>&1)
  [[ $installed == vantor2-cli ]] || fail "installed alone, dpkg lists: $installed"
  export XDG_CONFIG_HOME="$tmp/config" VANTOR2_DEVICE_ROOT="$tmp/machine"
  "$alone/usr/bin/vantor2-devsim" --link "$tmp/config/vantor2/ports/COM1" --once --dump "$tmp/after.hex" \
    >"$tmp/devsim.log" 2>&1 &
  devsim=$!
  for _ in $(seq 100); do [[ -L $tmp/config/vantor2/ports/COM1 ]] && break; sleep 0.05; done
  timeout 60 "$alone/usr/bin/vantor2-cli" --port COM1 --json >"$tmp/upgrade.jsonl" 2>"$tmp/upgrade.err"
  rc=$?
  [[ $rc -eq 0 ]] || { fail "vantor2-cli installed alone: exit $rc"; cat "$tmp/upgrade.err"; }
  timeout 10 tail --pid="$devsim" -f /dev/null || kill "$devsim"
  wait "$devsim" 2>/dev/null
  verdict=$(python3 - "$tmp/upgrade.jsonl" "$tmp/after.hex" "$source/image/firmware.hex" <<'PY' 2>&1
import json, sys
records = [json.loads(line) for line in open(sys.argv[1])]
result = records[-1]
assert result["event"] == "result", result
assert result["result"] == "Programming Succesfull", result
assert result["exchanges"] == result["planned_exchanges"], result

def memory(path):
    """The bytes of an Intel HEX file by address (data and extended linear address records)."""
    bytes_at, base = {}, 0
    for line in open(path):
        line = line.strip()
        if not line.startswith(":"):
            continue
        raw = bytes.fromhex(line[1:])
        count, offset, kind = raw[0], raw[1] << 8 | raw[2], raw[3]
        if kind == 0:
            for i in range(count):
                bytes_at[base + offset + i] = raw[4 + i]
        elif kind == 4:
            base = (raw[4] << 8 | raw[5]) << 16
    return bytes_at

device, image = memory(sys.argv[2]), memory(sys.argv[3])
# The erased area and the data EEPROM the upgrade writes: the device holds the image there.
wanted = {a: v for a, v in image.items() if 0x200 <= a <= 0x3DFF or 0xF00080 <= a <= 0xF000FF}
wrong = [a for a, v in wanted.items() if device.get(a) != v]
assert wanted and not wrong, "%d of %d bytes differ, the first at 0x%06X" % (len(wrong), len(wanted), wrong[0])
print("ok")
PY
)
  [[ $verdict == ok ]] || fail "the upgrade by vantor2-cli installed alone: $verdict"
else
  fail "dpkg cannot install vantor2-cli alone:"; cat "$tmp/dpkg.log"
fi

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
# licence text; the changelog is the tree's, its latest entry this very release. Each
# package carries both in its own folder.
for package in "${packages[@]}"; do
  doc="$root/usr/share/doc/$package"
  field() { dpkg-deb -f "${debs[$package]}" "$1"; }
  copyright="$doc/copyright"
  if [[ -f $copyright ]]; then
    [[ $(head -n1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
      fail "$package: copyright does not start with the machine-readable Format line"
    notice=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")
    [[ -n $notice ]] || fail "LICENSE has no copyright notice"
    grep -qxF "Copyright: $notice" "$copyright" || fail "$package: copyright lacks 'Copyright: $notice'"
    grep -qxF "Files: *" "$copyright" || fail "$package: copyright has no paragraph for every file (Files: *)"
    [[ $(grep -cxF "License: Expat" "$copyright") -eq 2 ]] ||
      fail "$package: copyright should name Expat for the files and give its text once"
    # The stand-alone licence paragraph, unfolded: " ." is an empty line.
    awk '/^License: Expat$/ { n++; next } n == 2 && /^ / { print } n == 2 && !/^ / { exit }' "$copyright" |
      sed -e 's/^ //' -e 's/^\.$//' >"$tmp/copyright.license"
    sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE" >"$tmp/license"
    diff -u "$tmp/license" "$tmp/copyright.license" >"$tmp/license.diff" ||
      { fail "$package: the licence text in copyright differs from LICENSE:"; cat "$tmp/license.diff"; }
  fi
  changelog="$doc/changelog.gz"
  if [[ -f $changelog ]]; then
    zcat "$changelog" >"$tmp/changelog"
    cmp -s "$tmp/changelog" "$source/packaging/changelog" ||
      fail "$package: the installed changelog is not packaging/changelog"
    entry() { dpkg-parsechangelog -l "$tmp/changelog" -S "$1" 2>&1; }
    [[ $(entry Source) == vantor2 ]] || fail "changelog names the package '$(entry Source)'"
    [[ $(entry Version) == "$version" ]] ||
      fail "the changelog's latest entry is $(entry Version); this release is $version (add its entry)"
    [[ $(entry Maintainer) == "$(field Maintainer)" ]] ||
      fail "changelog signed by '$(entry Maintainer)', the package's Maintainer is '$(field Maintainer)'"
  fi
done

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
# No error, warning or note at all, in either package. Every override a package keeps
# carries its reason on the line above it, and one that no longer matches anything fails
# (unused-override).
for package in "${packages[@]}"; do
  overrides="$root/usr/share/lintian/overrides/$package"
  [[ -f $overrides ]] || continue
  awk '/^[^#[:space:]]/ && prev !~ /^#/ { print "line " NR ": " $0 } { prev = $0 }' "$overrides" >"$tmp/bare"
  [[ ! -s $tmp/bare ]] || { fail "$package: lintian overrides without a reason on the line above:"; cat "$tmp/bare"; }
done
if command -v lintian >/dev/null; then
  # Both packages in one run (lintian's start-up is most of its time).
  # (--show-overrides is left out: with it, lintian counts the overridden notes as failures.)
  lintian --fail-on error,warning,info --display-info "${debs[@]}" >"$tmp/lintian" 2>&1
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
    diff_pixels=$(convert "$source/window/qt/icons/vantor2.xpm" -filter point -resize "${size}x${size}" png32:- |
                  compare -metric AE - "$png" null: 2>&1)
    [[ $diff_pixels == 0 ]] ||
      fail "$png differs from window/qt/icons/vantor2.xpm in $diff_pixels pixels (run packaging/icons/render_icons.py)"
  done
fi

if ((failures > 0)); then
  echo "$failures check(s) failed; package contents:"
  for package in "${packages[@]}"; do cat "$tmp/$package.contents"; done
  exit 1
fi
echo "packages checked: ${packages[*]}"
