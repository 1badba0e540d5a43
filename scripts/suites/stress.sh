#!/usr/bin/env bash
# Stress through the real library: tests/tickmint_stress loads the built
# libtickmint.so and draws from many threads at once, one process per
# scenario, checking every id (see the program's header comment).
#
#   TICKMINT_STRESS_IDS  ids drawn with SetOptions(0,1,21) (default 10000000)
#   TICKMINT_STRESS_DEFAULT_IDS  ids drawn with the default layout, far past
#                        its drift budget of 2000 ticks of 59 ids (default
#                        500000: some 8 s of waiting for the clock)
#   TICKMINT_STRESS_CHANGES  worker-id changes while 8 threads draw (default 8)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages tzdata

build=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
stress=$build/tests/tickmint_stress
library=$build/libtickmint.so
for file in "$stress" "$library"; do
  [ -e "$file" ] || { echo "stress: $file is missing; build the tests first" >&2; exit 1; }
done

passed=0
failed=0
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# Runs one scenario in its own process, in a zone far from UTC (so that a
# tick from a local clock stands out); it passes when the program exits 0
# and writes nothing to standard error, where the library reports failures.
scenario() {
  if TZ=Asia/Kolkata timeout 300 "$stress" "$library" "$@" 2>"$errors" && [ ! -s "$errors" ]; then
    passed=$((passed + 1))
  else
    echo "stress: FAILED: $*" >&2
    head -n 20 "$errors" >&2
    failed=$((failed + 1))
  fi
}

scenario draw default "${TICKMINT_STRESS_DEFAULT_IDS:-500000}" 16
scenario draw 1,21 "${TICKMINT_STRESS_IDS:-10000000}" 16
scenario reconfigure "${TICKMINT_STRESS_CHANGES:-8}" 8

echo "stress: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
