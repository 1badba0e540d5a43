#!/usr/bin/env bash
# idgen_bench.exe with its standard output on a pipe whose reader leaves
# after the first line: the next line cannot be written, which is a fatal
# error (report line, backtrace, exit status 1), not a program that runs on
# writing nothing.
#   check_closed_output.sh EMULATOR PROGRAM
set -uo pipefail
emulator=$1
program=$2
err=$(mktemp)
trap 'rm -f "$err"' EXIT

timeout 30 "$emulator" "$program" 2>"$err" | head -n 1 >/dev/null
status=${PIPESTATUS[0]}
failed=0
if [ "$status" != 1 ]; then
  echo "exit status $status, expected 1"
  failed=1
fi
first=$(sed -n 1p "$err")
if [[ "$first" != "fatal error: cannot write to standard output: "?* ]] ||
  [ "$(sed -n 2p "$err")" != "backtrace:" ]; then
  echo "standard error does not begin with the report line and the backtrace"
  failed=1
fi
cat "$err"
exit "$failed"
