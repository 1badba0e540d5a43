#!/usr/bin/env bash
# Builds every package of tickmint into OUTDIR: scripts/package.sh OUTDIR [ARCH...]
#
# For each ARCH (a Debian architecture name; amd64 when none is given):
#   - the Debian packages libtickmint1, libtickmint-dev and tickmint
#     (CPack's DEB generator, cmake/packaging.cmake), built with Debian's
#     build flags in build/package-ARCH;
#   - the Python wheel (bindings/python/package.sh) and the npm tarballs
#     (bindings/node/package.sh), which carry a copy of the library linked
#     with the static C++ runtime, built once (bindings/bundled_library.sh)
#     in build/package-ARCH-bundle and handed to both in
#     TICKMINT_BUNDLE_LIBRARY.
# Every build starts afresh. Packages the build needs are installed as the
# other scripts do (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  echo "usage: scripts/package.sh OUTDIR [ARCH...]   (ARCH: amd64, the default, or arm64)" >&2
  exit 2
fi
mkdir -p "$1"
outdir=$(cd "$1" && pwd)
shift
architectures=("$@")
[ ${#architectures[@]} -eq 0 ] && architectures=(amd64)

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
# The packages' dates (changelog, archive members) are the last commit's,
# so that the same tree gives the same packages.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# The CMake flags that build for ARCH on this machine: arm64 is cross-built
# with Debian's cross compiler against Debian's arm64 packages. CMake picks
# the multiarch library directory below /usr by itself only in a native
# build, so a cross build names it.
arch_cmake_flags() {
  case $1 in
    amd64) ;;
    arm64)
      echo "--toolchain $PWD/cmake/toolchains/aarch64-linux-gnu.cmake" \
        "-DCMAKE_INSTALL_LIBDIR=lib/$(dpkg-architecture -a"$1" -qDEB_HOST_MULTIARCH 2>/dev/null)"
      ;;
    *)
      echo "package.sh: no build for architecture '$1' (amd64 or arm64)" >&2
      return 1
      ;;
  esac
}

# The Debian packages that building for ARCH needs beyond the host's.
arch_packages() {
  case $1 in
    arm64) echo "g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libstdc++6:arm64" ;;
  esac
}

# The Debian packages of ARCH, built as a Debian package build would:
# installed below /usr (so the library goes to the multiarch directory),
# with dpkg-buildflags' hardening flags and no run path.
build_debs() {
  local arch=$1 build="$PWD/build/package-$1" flags
  flags=$(arch_cmake_flags "$arch")
  rm -rf "$build"
  (
    # dpkg-buildflags, and dpkg-shlibdeps which CPack runs, work for the
    # host architecture that these variables name.
    eval "$(dpkg-architecture -a"$arch" -s 2>/dev/null)"
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
    export CFLAGS CXXFLAGS LDFLAGS
    # shellcheck disable=SC2086
    cmake -S . -B "$build" $flags -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_SKIP_INSTALL_RPATH=ON -DTICKMINT_BUILD_TESTS=OFF -DTICKMINT_BUILD_BENCHMARKS=OFF \
      -DTICKMINT_DEB_ARCHITECTURE="$arch" >/dev/null
    cmake --build "$build" >/dev/null
    cd "$build" && cpack -G DEB -B "$build/cpack" >/dev/null
  )
  cp "$build"/cpack/*.deb "$outdir/"
}

# The library that the wheel and the npm package carry, linked with the
# static C++ runtime so that it needs only the C library: built once here by
# bindings/bundled_library.sh for both. Prints its path, or nothing when this
# tree has no such script.
build_bundle_library() {
  local arch=$1 dir="$PWD/build/package-$1-bundle"
  [ -f bindings/bundled_library.sh ] || return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  bash bindings/bundled_library.sh "$dir/libtickmint.so.1" "$arch" >&2
  echo "$dir/libtickmint.so.1"
}

# Runs a binding's package script, which builds its packages into OUTDIR.
build_binding() {
  local name=$1 script=$2 arch=$3 bundle=$4
  if [ ! -f "$script" ]; then
    echo "package.sh: $script is not in this tree yet; no $name package" >&2
    return 0
  fi
  if [ -n "$bundle" ]; then
    TICKMINT_BUNDLE_LIBRARY="$bundle" bash "$script" "$outdir" "$arch"
  else
    bash "$script" "$outdir" "$arch"
  fi
}

npm_platforms=()
package_architecture() {
  local arch=$1 bundle
  echo "== package.sh: $arch" >&2
  build_debs "$arch"
  bundle=$(build_bundle_library "$arch")
  build_binding "Python" bindings/python/package.sh "$arch" "$bundle"
  npm_platforms+=("$arch=$bundle")
}

tickmint_require_packages cmake make g++ libcurl4-openssl-dev nlohmann-json3-dev dpkg-dev file
for arch in "${architectures[@]}"; do
  arch_cmake_flags "$arch" >/dev/null
  # shellcheck disable=SC2046
  tickmint_require_packages $(arch_packages "$arch")
done
for arch in "${architectures[@]}"; do
  package_architecture "$arch"
done
# One npm package carries the library of every architecture.
bash bindings/node/package.sh "$outdir" "${npm_platforms[@]}"
echo "package.sh: packages in $outdir:" >&2
shopt -s nullglob
for file in "$outdir"/*.deb "$outdir"/*.whl "$outdir"/*.tgz; do
  echo "  ${file##*/}" >&2
done
