#!/usr/bin/env bash
# Builds the window (installing missing Debian packages first) and opens it. Only the
# window's target is built here, so that it opens as soon as it can; test.sh builds the
# rest (the console, the virtual device, the tests and the benchmarks).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vantor2 -j "$(nproc)"
exec build/vantor2
