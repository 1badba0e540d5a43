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
# And once, at the top of OUTDIR, whatever the ARCHs:
#   - the Java jar (bindings/java/package.sh), which carries the native code
#     for linux-x86_64 and linux-aarch64: it takes the bundled libraries
#     built above and builds the others itself;
#   - the NuGet package (bindings/dotnet/package.sh), which carries the
#     library for linux-x64, linux-arm64 and win-x64 inside;
#   - the Rust crate (cargo package in bindings/rust), sources only.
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

# The bundled library of each ARCH that this run built, for the NuGet package.
declare -A bundles=()

package_architecture() {
  local arch=$1 bundle
  echo "== package.sh: $arch" >&2
  build_debs "$arch"
  bundle=$(build_bundle_library "$arch")
  bundles[$arch]=$bundle
  build_binding "Python" bindings/python/package.sh "$arch" "$bundle"
  build_binding "npm" bindings/node/package.sh "$arch" "$bundle"
}

# The jar, after every architecture's packages: one jar serves both, so it
# goes into OUTDIR itself. The bundled library of an architecture built in
# this run goes into it; bindings/java/package.sh builds the other.
build_java_jar() {
  local arch variables=()
  if [ ! -f bindings/java/package.sh ]; then
    echo "package.sh: bindings/java/package.sh is not in this tree yet; no jar" >&2
    return 0
  fi
  echo "== package.sh: the Java jar" >&2
  for arch in "${architectures[@]}"; do
    variables+=("TICKMINT_BUNDLE_LIBRARY_${arch^^}=$PWD/build/package-$arch-bundle/libtickmint.so.1")
  done
  env "${variables[@]}" bash bindings/java/package.sh "$outdir" >/dev/null
}

# ---- .NET and Rust: one package each, for every platform, at OUTDIR's top.

# The library for 64-bit Windows as the Windows build makes it (mingw-w64,
# linked statically: it needs only KERNEL32.dll and msvcrt.dll). Prints its
# path.
build_windows_library() {
  local build="$PWD/build/package-windows"
  rm -rf "$build"
  cmake -S . -B "$build" --toolchain "$PWD/cmake/toolchains/x86_64-w64-mingw32.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DTICKMINT_INSTALL=OFF -DTICKMINT_BUILD_TOOLS=OFF -DTICKMINT_BUILD_TESTS=OFF \
    -DTICKMINT_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" --target tickmint >/dev/null
  echo "$build/tickmint.dll"
}

# The Linux library that the wheel of ARCH carries: this run's, or else one
# built here for the NuGet package alone. Prints its path.
nuget_linux_library() {
  local arch=$1 dir="$PWD/build/package-nuget-$1"
  if [ -n "${bundles[$arch]:-}" ]; then
    echo "${bundles[$arch]}"
    return
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  bash bindings/bundled_library.sh "$dir/libtickmint.so.1" "$arch" >&2
  echo "$dir/libtickmint.so.1"
}

build_nupkg() {
  [ -f bindings/dotnet/package.sh ] || return 0
  echo "== package.sh: NuGet package" >&2
  local x64 arm64 windows
  x64=$(nuget_linux_library amd64)
  arm64=$(nuget_linux_library arm64)
  windows=$(build_windows_library)
  bash bindings/dotnet/package.sh "$outdir" linux-x64="$x64" linux-arm64="$arm64" win-x64="$windows" >/dev/null
}

# The crate holds sources only: the same for every platform. cargo checks
# that it builds when it is used: the rust suite builds it in a fresh project.
build_crate() {
  [ -f bindings/rust/Cargo.toml ] || return 0
  echo "== package.sh: Rust crate" >&2
  local target="$PWD/build/package-crate"
  rm -rf "$target"
  (cd bindings/rust && CARGO_TARGET_DIR="$target" cargo package --offline --allow-dirty --no-verify --quiet)
  cp "$target"/package/tickmint-*.crate "$outdir/"
}

tickmint_require_packages cmake make g++ libcurl4-openssl-dev nlohmann-json3-dev dpkg-dev file
# The NuGet package's other platforms; bindings/dotnet/package.sh installs Mono.
[ -f bindings/dotnet/package.sh ] && tickmint_require_packages g++-mingw-w64-x86-64 g++-aarch64-linux-gnu
[ -f bindings/rust/Cargo.toml ] && { command -v cargo >/dev/null 2>&1 || tickmint_require_packages cargo; }
for arch in "${architectures[@]}"; do
  arch_cmake_flags "$arch" >/dev/null
  # shellcheck disable=SC2046
  tickmint_require_packages $(arch_packages "$arch")
done
for arch in "${architectures[@]}"; do
  package_architecture "$arch"
done
build_java_jar
build_nupkg
build_crate
echo "package.sh: packages in $outdir:" >&2
shopt -s nullglob
for file in "$outdir"/*.deb "$outdir"/*.whl "$outdir"/*.tgz "$outdir"/*.jar "$outdir"/*.nupkg "$outdir"/*.crate; do
  echo "  ${file##*/}" >&2
done
