#!/usr/bin/env bash
# Builds everything (installing missing Debian packages first) and runs every test in three
# stages: the ordinary build (gcc); a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer, which also runs the libFuzzer targets for a bounded number of
# inputs; the Windows build (mingw-w64, Release) with its tests under Wine, in a throw-away
# Wine prefix inside build-win/. Any failure or sanitizer report fails the run.
#
# Much of the suites' time is spent waiting (timers, paced lines, X and Wine starting), so a
# stage's suites run as soon as its tree is built, beside the builds that follow: the
# ordinary tree first, then the Windows tree (its tests drive the Linux half in build/), then
# the sanitizer tree. Each stage's output is printed whole once it has ended.
set -uo pipefail
cd "$(dirname "$0")"
scripts/setup.sh || exit 1
jobs=$(nproc)
logs=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$logs"' EXIT

# Line tables are all a backtrace or a sanitizer report needs; full debug information took
# a third of the ordinary tree's compile time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null || exit 1
# The sanitizer tree is never the Linux half of the Wine tests: it leaves that out. Nor
# does it build the Qt window: what the window decides (window/form/) is tested there on its own,
# and the Qt glue in the ordinary tree, which keeps the test command within its time on a
# 2-core machine.
CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DVANTOR2_SANITIZE=ON -DVANTOR2_FUZZ=ON -DVANTOR2_BENCH=OFF -DVANTOR2_WINE_HOST=OFF \
  -DVANTOR2_GUI=OFF >/dev/null || exit 1
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVANTOR2_HOST_BUILD="$PWD/build" >/dev/null || exit 1

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

cmake --build build -j "$jobs" || exit 1
ctest --test-dir build --output-on-failure -j 3 >"$logs/plain" 2>&1 &
plain_pid=$!
pids+=("$plain_pid")

cmake --build build-win -j "$jobs" || exit 1
ctest --test-dir build-win --output-on-failure >"$logs/win" 2>&1 &
win_pid=$!
pids+=("$win_pid")

cmake --build build-san -j "$jobs" || exit 1
ctest --test-dir build-san --output-on-failure -j 4 >"$logs/san" 2>&1
san=$?
wait "$plain_pid"
plain=$?
wait "$win_pid"
win=$?
pids=()

echo "== ordinary build =="
cat "$logs/plain"
echo "== sanitizer build (ASan + UBSan) =="
cat "$logs/san"
echo "== Windows build under Wine =="
cat "$logs/win"
echo "== ordinary $plain, sanitizer $san, Windows $win (0: passed) =="
((plain == 0 && san == 0 && win == 0))
