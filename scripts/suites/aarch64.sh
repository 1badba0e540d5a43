#!/usr/bin/env bash
# Cross-builds the library, the tickmint command, idgen_bench and the tests
# for 64-bit ARM Linux with Debian's cross compiler (CMake preset aarch64)
# and runs the ctest suite under qemu-user: the unit tests, the library's
# probes in child processes, the fork, thread and lock tests. The target's
# libraries are Debian's arm64 packages, installed through multiarch. Then
# takes the arm64 packages (scripts/package.sh OUTDIR amd64 arm64, built
# once for this suite and the docs and packages suites), checks that
# every program and library in them is built for aarch64, and runs a C
# program built against each of the two libraries under qemu-user, and the
# jar's linux-aarch64 JNI glue on the jar's library (with no JVM: Debian's
# arm64 OpenJDK cannot be installed beside the host's of another version),
# and the command that the wheel and the npm package carry against the
# command's table of cases.
# Last, on an unpacked Debian 11 arm64 root (glibc 2.31), its python3 under
# qemu-user imports the wheel, and a C program loads the npm package's
# library.
#
# Emulation runs the target's instructions, not its memory model: qemu on an
# x86 host keeps x86's ordering, so this run proves the build and the logic
# on aarch64, not the lock's memory orders on ARM hardware; those rest on the
# reasoning beside each atomic (src/nuvgen/gen/park_lock.h).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages cmake make tzdata pkg-config groff-base man-db binutils python3 \
  $TICKMINT_AARCH64_PACKAGES

echo "== aarch64: cross-build (at ${SECONDS}s)" >&2
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64

echo "== aarch64: tests under qemu-user (at ${SECONDS}s)" >&2
ctest --preset aarch64

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== aarch64: the packages (at ${SECONDS}s)" >&2
. scripts/suites/lib/packages.sh
out=$(packages_out amd64 arm64)

. scripts/suites/lib/check.sh

version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
debs=("$out"/arm64/libtickmint1_*_arm64.deb "$out"/arm64/libtickmint-dev_*_arm64.deb
  "$out"/arm64/tickmint_*_arm64.deb)
wheels=("$out"/arm64/tickmint-"$version"-*_aarch64.whl)
npm_package="$out/tickmint-$version.tgz"
jar="$out/tickmint-$version.jar"
root="$work/root"      # the Debian packages' files
libdir="$root/usr/lib/aarch64-linux-gnu"
bundle="$work/bundle"  # the library that the wheel carries

is_aarch64() {
  readelf -h "$1" | grep -q 'Machine:.*AArch64' || {
    echo "$1: not built for aarch64: $(readelf -h "$1" | grep Machine:)"
    return 1
  }
}

debian_packages_are_arm64() {
  local deb
  for deb in "${debs[@]}"; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ]
    dpkg-deb -x "$deb" "$root"
  done
  is_aarch64 "$libdir/libtickmint.so.$version"
  is_aarch64 "$root/usr/bin/tickmint"
  is_aarch64 "$root/usr/bin/idgen_bench"
}

wheel_is_aarch64() {
  [ ${#wheels[@]} = 1 ] && [ -f "${wheels[0]}" ]
  mkdir -p "$bundle"
  python3 -m zipfile -e "${wheels[0]}" "$work/wheel"
  cp "$work/wheel/tickmint/libtickmint.so.1" "$bundle/"
  is_aarch64 "$bundle/libtickmint.so.1"
}

npm_package_is_arm64() {
  mkdir -p "$work/npm"
  tar -xzf "$npm_package" -C "$work/npm"
  is_aarch64 "$work/npm/package/native/linux-arm64/libtickmint.so.1"
  python3 -c 'import json, sys
package = json.load(open(sys.argv[1]))
assert not {"optionalDependencies", "cpu"} & set(package), package' \
    "$work/npm/package/package.json"
}

# hello.c built with the flags of the package's pkg-config file, its paths
# taken below the unpacked tree, runs on the packaged library.
hello_runs_on_packaged_library() {
  # shellcheck disable=SC2046
  aarch64-linux-gnu-gcc docs/examples/c/hello.c -o "$work/hello" \
    $(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
      pkg-config --cflags --libs tickmint)
  LD_LIBRARY_PATH="$libdir" qemu-aarch64 "$work/hello" | tee "$work/hello.out"
  [ "$(grep -c ' worker 42 sequence ' "$work/hello.out")" = 3 ]
}

packaged_command_runs() {
  LD_LIBRARY_PATH="$libdir" qemu-aarch64 "$root/usr/bin/tickmint" next -n 2 -w 7 |
    LD_LIBRARY_PATH="$libdir" qemu-aarch64 "$root/usr/bin/tickmint" decode | tee "$work/decoded"
  [ "$(grep -c ' worker_id=7 ' "$work/decoded")" = 2 ]
}

# The wheel's library needs only the C library and the C++ runtime.
hello_runs_on_wheel_library() {
  aarch64-linux-gnu-gcc docs/examples/c/hello.c -o "$work/hello_bundle" -Iinclude \
    "$bundle/libtickmint.so.1"
  aarch64-linux-gnu-readelf -d "$bundle/libtickmint.so.1" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' |
    sort | tee "$work/needed"
  diff "$work/needed" <(printf '%s\n' libc.so.6 libgcc_s.so.1 libpthread.so.0 libstdc++.so.6)
  LD_LIBRARY_PATH="$bundle" qemu-aarch64 "$work/hello_bundle" | tee "$work/hello_bundle.out"
  [ "$(grep -c ' worker 42 sequence ' "$work/hello_bundle.out")" = 3 ]
}

# The glue's native methods, called by bindings/java/src/test/c/glue_harness.c
# through a stand-in JNIEnv, load the library beside it and draw ids.
jar_glue_runs_on_jar_library() {
  local jdk natives="$work/jar/META-INF/native/linux-aarch64"
  mkdir -p "$work/jar"
  python3 -m zipfile -e "$jar" "$work/jar"
  is_aarch64 "$natives/libtickmint_jni.so"
  is_aarch64 "$natives/libtickmint.so.1"
  jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
  aarch64-linux-gnu-gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -D_GNU_SOURCE -Iinclude \
    -I"$jdk/include" -I"$jdk/include/linux" bindings/java/src/test/c/glue_harness.c \
    -o "$work/glue_harness" -ldl
  qemu-aarch64 "$work/glue_harness" "$natives/libtickmint_jni.so" "$natives/libtickmint.so.1" |
    tee "$work/glue.out"
  grep -qx "loaded $natives/libtickmint.so.1" "$work/glue.out"
  [ "$(grep -c ' worker 1 sequence ' "$work/glue.out")" = 2 ]
  [ "$(grep -c ' worker 7 sequence ' "$work/glue.out")" = 2 ]
}

# The command that the wheel and the npm package carry for arm64 (linked
# statically: qemu-user runs it with no root of arm64 libraries), against
# the command's table of cases.
command_passes_the_cases() {
  is_aarch64 "$1"
  python3 tests/run_cli_cases.py -- qemu-aarch64 "$1"
  bash tests/check_lease_unavailable.sh qemu-aarch64 "$1"
}
wheel_command_passes_the_cases() {
  python3 -m zipfile -e "${wheels[0]}" "$work/wheel-command"
  cmp "$work/wheel-command/tickmint/bin/tickmint" "$work/wheel-command/tickmint-$version.data/scripts/tickmint"
  chmod +x "$work/wheel-command/tickmint/bin/tickmint"
  command_passes_the_cases "$work/wheel-command/tickmint/bin/tickmint"
}

check "the Debian packages are arm64, their programs and library aarch64" debian_packages_are_arm64
check "the wheel is tagged aarch64 and carries an aarch64 library" wheel_is_aarch64
check "the npm package carries an aarch64 library and depends on no platform package" \
  npm_package_is_arm64
check "the wheel's arm64 command passes the command's cases under qemu-user" \
  wheel_command_passes_the_cases
check "the npm package's arm64 command passes the command's cases under qemu-user" \
  command_passes_the_cases "$work/npm/package/native/linux-arm64/tickmint"
check "hello.c, built with pkg-config's flags, runs on the packaged library" \
  hello_runs_on_packaged_library
check "the packaged command draws and decodes" packaged_command_runs
check "hello.c runs on the wheel's library, which needs only the C and C++ runtimes" \
  hello_runs_on_wheel_library
check "the jar's aarch64 JNI glue loads the jar's library and draws ids" \
  jar_glue_runs_on_jar_library
. scripts/suites/lib/old_debian.sh
if old_root=$(old_debian_root arm64); then
  check "Debian 11 arm64: its python3 imports the wheel and draws ids" \
    old_debian_wheel_works "$old_root" arm64 "${wheels[0]}"
  check "Debian 11 arm64: a C program loads the npm package's library with dlopen and draws ids" \
    old_debian_library_works "$old_root" arm64 "$work/npm/package/native/linux-arm64/libtickmint.so.1"
else
  echo "skipped: the checks on Debian 11 arm64: $old_root"
fi
checks_done "(at ${SECONDS}s)"
