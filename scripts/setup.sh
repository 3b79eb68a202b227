#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing vantor2 need,
# skipping those already present. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libudev-dev                          # the console's watch for devices
  clang libclang-rt-14-dev            # sanitizer build and libFuzzer targets
  qt6-base-dev                         # the window
  fonts-liberation2                    # the window's face where MS Sans Serif is missing
  libgtest-dev libgmock-dev            # test suites
  xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core   # the real-window test and its screenshots
  metacity zenity                      # the window manager of the real-window test, and its dialogs
  desktop-file-utils dpkg-dev file     # desktop entry check, Debian package
  lintian man-db                       # the package's lint, manual page checks (lexgrog, man)
  g++-mingw-w64-x86-64-posix googletest wine64   # the Windows build and its tests under Wine
  python3                              # the Windows program's and window's checks, its icon
  python3-jsonschema                   # the tests validate the result records against their schema
  unixodbc-dev                         # --log odbc:, the records in the line's database
  postgresql-15 odbc-postgresql        # its tests: a real PostgreSQL server and its ODBC driver
  libsqliteodbc sqlite3                # and SQLite through its ODBC driver
  strace                               # the start-up test counts what the program asks of the system
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing Debian packages: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
