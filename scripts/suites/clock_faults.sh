#!/usr/bin/env bash
# The real library under a clock that libfaketime moves while several threads
# draw (tests/tickmint_stress clock-step, one process per step): stepped back
# 7 ms, 10 s and a day, and forward a year, with the layout 1+21 (which never
# drifts at these rates, so a step back gives rollback ids) and with the
# default layout (which drifts ahead of the clock when the step comes, and
# spends its drift budget of 2000 ticks of 59 ids while the clock is behind).
# No id may repeat, and ordinary ids must follow once the clock has caught up.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages faketime libfaketime tzdata

build=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
stress=$build/tests/tickmint_stress
library=$build/libtickmint.so
faketime=
for dir in /usr/lib/x86_64-linux-gnu/faketime /usr/lib/"$(uname -m)"-linux-gnu/faketime \
  /usr/lib/faketime /usr/lib64/faketime; do
  [ -e "$dir/libfaketimeMT.so.1" ] && faketime=$dir/libfaketimeMT.so.1 && break
done
for file in "$stress" "$library" "$faketime"; do
  [ -e "$file" ] || { echo "clock_faults: ${file:-libfaketimeMT.so.1} is missing" >&2; exit 1; }
done

passed=0
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One step in a fresh process. Every clock read re-reads the offset file,
# which the program rewrites; monotonic time stays real. A generator that
# waits out a step of a day is stopped by the timeout and fails.
step() {
  echo +0 >"$work/offset"
  if LD_PRELOAD=$faketime FAKETIME_TIMESTAMP_FILE=$work/offset FAKETIME_NO_CACHE=1 \
    FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=Asia/Kolkata \
    timeout 60 "$stress" "$library" clock-step "$1" "$2" "$3" 4 2>"$work/errors" &&
    [ ! -s "$work/errors" ]; then
    passed=$((passed + 1))
  else
    echo "clock_faults: FAILED: layout $1, clock moved by $2 s" >&2
    head -n 20 "$work/errors" >&2
    failed=$((failed + 1))
  fi
}

# Ids per thread and phase: with the default layout 4 x 20000 before the step
# and as many after it exceed the drift budget.
for offset in -0.007 -10 -86400 +31536000; do
  step 1,21 "$offset" 10000
  step default "$offset" 20000
done

echo "clock_faults: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
