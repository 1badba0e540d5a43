#!/usr/bin/env bash
# The libtickmint.so.1 that a wheel or an npm package carries, for one
# platform, and with COMMAND_OUTFILE its tickmint command too:
#
#   bash bindings/bundled_library.sh OUTFILE [ARCH [COMMAND_OUTFILE]]
#
# ARCH is a Debian architecture name, amd64 (the default) or arm64. With
# TICKMINT_BUNDLE_LIBRARY set, that file is taken as it is (a copy built
# elsewhere, or cross-built); otherwise the library alone is built here, in
# Release, as TICKMINT_PORTABLE builds it: it loads on glibc 2.17 and later
# and needs of the system only the C library and the C++ runtime that every
# C++ program there uses (libstdc++.so.6, libgcc_s.so.1). The build folder's
# path is mapped away, so that the file does not change with the folder the
# tree is in. Either way the file must be built for ARCH.
#
# The command (TICKMINT_BUNDLE_COMMAND, or built here in the same tree) is
# linked statically, with the library's source compiled in: it needs no
# shared library at all, so it runs on every Linux of its machine
# (tools/tickmint/CMakeLists.txt). Its lease and fleet say that the Debian
# package tickmint has them.
set -euo pipefail
out=${1:?usage: bundled_library.sh OUTFILE [ARCH [COMMAND_OUTFILE]]}
arch=${2:-amd64}
command_out=${3:-}
cd "$(dirname "$0")/.."
. scripts/deps.sh

case $arch in
  amd64) machine="X86-64" cross=() ;;
  arm64)
    machine="AArch64"
    cross=(--toolchain cmake/toolchains/aarch64-linux-gnu.cmake)
    ;;
  *)
    echo "bundled_library.sh: no such architecture: $arch (amd64 or arm64)" >&2
    exit 2
    ;;
esac

# What is taken as given, and what is built here.
targets=()
if [ -n "${TICKMINT_BUNDLE_LIBRARY:-}" ]; then
  cp "$TICKMINT_BUNDLE_LIBRARY" "$out"
else
  targets+=(tickmint)
fi
if [ -n "$command_out" ] && [ -n "${TICKMINT_BUNDLE_COMMAND:-}" ]; then
  cp "$TICKMINT_BUNDLE_COMMAND" "$command_out"
elif [ -n "$command_out" ]; then
  targets+=(tickmint_command)
fi

tickmint_require_packages binutils
if [ ${#targets[@]} -gt 0 ]; then
  tickmint_require_packages cmake make g++ binutils
  [ "$arch" = arm64 ] && tickmint_require_packages g++-aarch64-linux-gnu
  build=$(mktemp -d)
  trap 'rm -rf "$build"' EXIT
  map="-ffile-prefix-map=$PWD=. -ffile-prefix-map=$build=."
  # The command is built as a tool would be, but never installed from here.
  tools=OFF
  [ -n "$command_out" ] && tools=ON
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTICKMINT_PORTABLE=ON \
    -DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" \
    -DTICKMINT_INSTALL=OFF -DTICKMINT_BUILD_TOOLS="$tools" -DTICKMINT_BUILD_TESTS=OFF \
    -DTICKMINT_BUILD_BENCHMARKS=OFF "${cross[@]}" >/dev/null
  cmake --build "$build" --target "${targets[@]}" >/dev/null
  [ -n "${TICKMINT_BUNDLE_LIBRARY:-}" ] || cp "$build/libtickmint.so.1" "$out"
  if [ -n "$command_out" ] && [ -z "${TICKMINT_BUNDLE_COMMAND:-}" ]; then
    cp "$build/tools/tickmint/tickmint" "$command_out"
  fi
fi

for file in "$out" $command_out; do
  if ! readelf -h "$file" | grep -q "Machine:.*$machine"; then
    echo "bundled_library.sh: $file is not built for $arch:" >&2
    readelf -h "$file" | grep Machine: >&2
    exit 1
  fi
done
