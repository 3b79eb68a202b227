#!/bin/sh
# The tests that run the console program as another user, run from a copy of the build that
# lies in a folder only its owner can enter, as a checkout in a home folder of mode 0700
# does. They must pass there (run as root) or be skipped with a reason (run as anyone else,
# where they run as that user), never fail because of where the tree lies.
# Usage: private_folder_check.sh VANTOR2-CLI CLI-TEST-SUITE
set -eu
cli=$1 suite=$2
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
mkdir -m 0700 "$private/home"
cp "$cli" "$suite" "$private/home/"
out=$private/output
status=0
VANTOR2_TEST_CLI="$private/home/$(basename "$cli")" "$private/home/$(basename "$suite")" \
  --gtest_filter='CliUnprivileged.*:*Unreadable*' >"$out" 2>&1 || status=$?
cat "$out"
[ "$status" -eq 0 ] || { echo "FAIL: the suite failed from a folder of mode 0700"; exit 1; }
if [ "$(id -u)" -eq 0 ] && grep -q '^\[  SKIPPED \]' "$out"; then
  echo "FAIL: run as root, a test was skipped instead of running the program as another user"
  exit 1
fi
grep -q '^\[  PASSED  \] 3 tests' "$out" || { echo "FAIL: not the three tests that run as another user"; exit 1; }
