#!/usr/bin/env bash
# Cross-builds the library, the tickmint command, idgen_bench and the tests
# for 64-bit ARM Linux with Debian's cross compiler (CMake preset aarch64)
# and runs the ctest suite under qemu-user: the unit tests, the library's
# probes in child processes, the fork, thread and lock tests. The target's
# libraries are Debian's arm64 packages, installed through multiarch.
#
# Emulation runs the target's instructions, not its memory model: qemu on an
# x86 host keeps x86's ordering, so this run proves the build and the logic
# on aarch64; why each atomic of the lock is ordered enough there is argued
# beside it (src/nuvgen/gen/park_lock.h).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages cmake make tzdata pkg-config groff-base man-db $TICKMINT_AARCH64_PACKAGES

echo "== aarch64: cross-build" >&2
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64

echo "== aarch64: tests under qemu-user" >&2
ctest --preset aarch64
