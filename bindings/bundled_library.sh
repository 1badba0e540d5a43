#!/usr/bin/env bash
# The libtickmint.so.1 that a wheel or an npm package carries, for one
# platform:
#
#   bash bindings/bundled_library.sh OUTFILE [ARCH]
#
# ARCH is a Debian architecture name, amd64 (the default) or arm64. With
# TICKMINT_BUNDLE_LIBRARY set, that file is taken as it is (a copy built
# elsewhere, or cross-built); otherwise the library alone is built here, in
# Release, as TICKMINT_PORTABLE builds it: it loads on glibc 2.17 and later
# and needs of the system only the C library and the C++ runtime that every
# C++ program there uses (libstdc++.so.6, libgcc_s.so.1). The build folder's
# path is mapped away, so that the file does not change with the folder the
# tree is in. Either way the file must be built for ARCH.
set -euo pipefail
out=${1:?usage: bundled_library.sh OUTFILE [ARCH]}
arch=${2:-amd64}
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

if [ -n "${TICKMINT_BUNDLE_LIBRARY:-}" ]; then
  tickmint_require_packages binutils
  cp "$TICKMINT_BUNDLE_LIBRARY" "$out"
else
  tickmint_require_packages cmake make g++ binutils
  [ "$arch" = arm64 ] && tickmint_require_packages g++-aarch64-linux-gnu
  build=$(mktemp -d)
  trap 'rm -rf "$build"' EXIT
  map="-ffile-prefix-map=$PWD=. -ffile-prefix-map=$build=."
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTICKMINT_PORTABLE=ON \
    -DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" \
    -DTICKMINT_INSTALL=OFF -DTICKMINT_BUILD_TOOLS=OFF -DTICKMINT_BUILD_TESTS=OFF \
    -DTICKMINT_BUILD_BENCHMARKS=OFF "${cross[@]}" >/dev/null
  cmake --build "$build" --target tickmint >/dev/null
  cp "$build/libtickmint.so.1" "$out"
fi

if ! readelf -h "$out" | grep -q "Machine:.*$machine"; then
  echo "bundled_library.sh: $out is not built for $arch:" >&2
  readelf -h "$out" | grep Machine: >&2
  exit 1
fi
