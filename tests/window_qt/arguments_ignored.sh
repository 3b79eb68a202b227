#!/usr/bin/env bash
# The window acts on no command-line argument, Qt's own options included: given a platform
# that does not exist, a style and -reverse, it still starts on the platform that
# QT_QPA_PLATFORM names and runs until it is stopped.
set -u
program=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
QT_QPA_PLATFORM=offscreen timeout 3 "$program" -platform no-such-platform -style no-such-style -reverse \
  --anything else 2>"$err"
code=$?
if [ "$code" -ne 124 ]; then
  echo "the window ended by itself with exit code $code instead of running:" >&2
  cat "$err" >&2
  exit 1
fi
if grep -qi "platform plugin\|no-such" "$err"; then
  echo "the window acted on its arguments:" >&2
  cat "$err" >&2
  exit 1
fi
echo "the window ignored its arguments and ran"
