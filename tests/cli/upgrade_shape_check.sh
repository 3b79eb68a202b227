#!/usr/bin/env bash
# The shape of an upgrade (its wake-up lines and pause, the 240 erase requests and their
# addresses, which blocks each write pass sends, the version and closing requests) is
# written once, in upgrade/upgrade.h. The console's dry run, its progress and the words for
# a failed step take it from there: a copy of their own would go on planning and counting
# the old shape the day the sequence changes. This fails on any such copy in cli/ or in
# upgrade/'s other files.
#
#   upgrade_shape_check.sh SOURCE_DIR
set -uo pipefail
source=$1
cd "$source" || exit 1
# Declarations of the shape's figures, and its bare numbers in code (comments and string
# literals are left out before searching).
shopt -s nullglob
found=$(for file in cli/*.cpp cli/*.h cli/*/*.cpp cli/*/*.h upgrade/*.cpp upgrade/*.h; do
  [[ $file == upgrade/upgrade.h ]] && continue
  sed -e 's://.*$::' -e 's/"[^"]*"//g' "$file" |
    grep -nE 'constexpr[^=(]*(WakeUp|Erase|Eeprom(First|Last))[A-Za-z]*[[:space:]]*=|\<(240|0xF00080|0xF000FF|300)\>' |
    sed "s|^|$file:|"
done)
# upgrade/upgrade.cpp keeps the bounds of the data-EEPROM window it tests (EepromPassSends).
found=$(grep -vE '^upgrade/upgrade\.cpp:[0-9]+:constexpr uint32_t Eeprom(First|Last) = 0xF000(80|FF);$' <<<"$found")
# upgrade_fit.h names the areas the image check compares with (it says what the erase
# pass clears); those are the image's limits, not the sequence's counts.
found=$(grep -vE '^upgrade/upgrade_fit\.(h|cpp):' <<<"$found")
if [[ -n $found ]]; then
  echo "the upgrade's shape declared or written out again outside upgrade/upgrade.h:"
  echo "$found"
  exit 1
fi
echo "the upgrade's shape is upgrade/upgrade.h's alone"
