#!/usr/bin/env bash
# Builds everything (installing missing Debian packages first) and runs every test twice:
# once in the ordinary build (gcc), once in a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer, which also runs the libFuzzer targets for a bounded number
# of inputs. Then the Windows build (mingw-w64, Release) and its tests under Wine, in a
# throw-away Wine prefix inside build-win/. Any failure or sanitizer report fails the run.
set -uo pipefail
cd "$(dirname "$0")"
scripts/setup.sh || exit 1
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build -j "$jobs" || exit 1

CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANTOR2_SANITIZE=ON -DVANTOR2_FUZZ=ON -DVANTOR2_BENCH=OFF >/dev/null || exit 1
cmake --build build-san -j "$jobs" || exit 1

# The Windows build; its Wine tests drive the programs from the Linux half in build/.
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVANTOR2_HOST_BUILD="$PWD/build" >/dev/null || exit 1
cmake --build build-win -j "$jobs" || exit 1

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

echo "== ordinary build =="
ctest --test-dir build --output-on-failure -j 3
plain=$?
echo "== sanitizer build (ASan + UBSan) =="
ctest --test-dir build-san --output-on-failure -j 3
san=$?
echo "== Windows build under Wine =="
ctest --test-dir build-win --output-on-failure
win=$?
(( plain == 0 && san == 0 && win == 0 ))
