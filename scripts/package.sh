#!/usr/bin/env bash
# Builds every package of tickmint into OUTDIR: scripts/package.sh OUTDIR [ARCH...]
#
# For each ARCH (a Debian architecture name: amd64, the default, or arm64):
#   OUTDIR/ARCH/        what a user of ARCH installs: the Debian packages
#                       libtickmint1, libtickmint-dev and tickmint, and the
#                       Python wheel;
# and once:
#   OUTDIR/tickmint-VERSION.tgz   the npm package, which carries the library
#                       of every ARCH built;
#   OUTDIR/bullseye/amd64/   the three Debian packages built for Debian 11,
#                       in a Debian 11 root (as root only), with the rest
#                       of that build in OUTDIR/bullseye/debian/;
#   OUTDIR/debian/      all that dpkg-buildpackage made, as an upload to an
#                       archive would hold it: the source package (.dsc,
#                       .orig.tar.xz, .debian.tar.xz), the binary packages
#                       with the -dbgsym ones of their debugging symbols, and
#                       per ARCH the .buildinfo and .changes;
#   OUTDIR/tickmint-VERSION.jar and .pom   the Java jar, with the JNI glue
#                       and the library for linux-x86_64 and linux-aarch64
#                       whatever ARCHs were named (bindings/java/package.sh);
#   OUTDIR/Tickmint.VERSION.nupkg   the NuGet package, with the library for
#                       linux-x64, linux-arm64 and win-x64;
#   OUTDIR/tickmint-VERSION.crate   the Rust crate, sources only.
#
# The Debian packages are built as Debian builds them: dpkg-buildpackage
# with the debian/ folder (debhelper, its CMake build system), arm64 cross-
# built (-aarm64) against Debian's arm64 packages through multiarch. Their
# version is the project's at a release tag (v1.0.0: 1.0.0-1) and a
# snapshot one between releases (1.0.0~git20261221.1a2b3c4-1, or
# 1.0.0+git... once v1.0.0 is tagged), so that two builds can be told
# apart. The wheel and the npm package carry a copy of the library built to
# load on older systems (bindings/bundled_library.sh), once per ARCH.
#
# What is packaged is the tree's last commit, with any uncommitted changes
# to tracked files (git stash create), exported into build/package: the
# packages do not depend on the folder the tree is in, and the same commit
# gives byte-identical .deb, wheel and npm files. Dates are the commit's
# (SOURCE_DATE_EPOCH). Every build starts afresh. Packages the build needs
# are installed as the other scripts do (scripts/deps.sh).
#
# Each kind of package has a function of its own below (build_debs,
# build_wheel, build_npm_package, build_java_jar, build_nupkg, build_crate);
# a new one is a function and a line in the main part at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
. scripts/suites/lib/old_debian.sh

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
work="$root/build/package"

# The Debian packages that building for ARCH needs beyond the host's.
arch_packages() {
  case $1 in
    amd64) ;;
    arm64) echo "g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libstdc++6:arm64" ;;
    *)
      echo "package.sh: no build for architecture '$1' (amd64 or arm64)" >&2
      return 1
      ;;
  esac
}

# The upstream part of the Debian version: the project's version at its
# release tag, else a snapshot of the commit, ordered before the release
# (~) while it is not tagged and after it (+) once it is.
upstream_version() {
  local project commit date
  project=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  if [ "$(git tag --points-at HEAD --list "v$project")" = "v$project" ]; then
    echo "$project"
    return
  fi
  commit=$(git rev-parse HEAD | cut -c1-7)
  date=$(TZ=UTC git log -1 --date=format-local:%Y%m%d --format=%cd)
  if git rev-parse -q --verify "refs/tags/v$project" >/dev/null; then
    echo "$project+git$date.$commit"
  else
    echo "$project~git$date.$commit"
  fi
}

# The tree to package in build/package/tickmint-UPSTREAM, its upstream
# tarball beside it, and at its head a changelog entry for a snapshot.
export_source() {
  local upstream=$1 tree
  tree=$(git stash create)
  if [ -n "$tree" ]; then
    echo "package.sh: packaging uncommitted changes too (untracked files are left out)" >&2
  else
    tree=HEAD
  fi
  rm -rf "$work"
  mkdir -p "$work"
  source="$work/tickmint-$upstream"
  git archive --format=tar --prefix="tickmint-$upstream/" "$tree" -- . ':(exclude)debian' |
    xz -9 >"$work/tickmint_$upstream.orig.tar.xz"
  git archive --format=tar --prefix="tickmint-$upstream/" "$tree" | tar -x -C "$work"
  if [ "$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)" != "$upstream-1" ]; then
    snapshot_changelog_entry "$source/debian/changelog" "$upstream-1"
  fi
}

# A snapshot is the release that the head entry of debian/changelog is
# about, not yet made: that entry gets the snapshot's version, the
# distribution UNRELEASED, a line naming the commit, and the commit's date.
snapshot_changelog_entry() {
  local changelog=$1 version=$2 maintainer date
  maintainer=$(sed -n 's/^Maintainer: //p' "$(dirname "$changelog")/control")
  date=$(date -u -R -d "@$SOURCE_DATE_EPOCH")
  awk -v head="tickmint ($version) UNRELEASED; urgency=medium" \
    -v line="  * Snapshot of commit $(git rev-parse HEAD)." -v trailer=" -- $maintainer  $date" '
    NR == 1 { print head; next }
    !done && /^ -- / { print line; print ""; print trailer; done = 1; next }
    { print }' "$changelog" >"$changelog.new"
  mv "$changelog.new" "$changelog"
}

# The Debian packages of ARCH, and with the first ARCH the source package.
# The build of this machine's runs the tests (ctest, debian/rules) unless
# DEB_BUILD_OPTIONS holds nocheck; a cross build does not. The build's log
# goes with the packages, as OUTDIR/debian/tickmint_VERSION_ARCH.build.
build_debs() {
  local arch=$1 what=$2 file
  local -a how=(-us -uc "-a$arch" "-J$CMAKE_BUILD_PARALLEL_LEVEL" "$what")
  [ "$arch" = "$(dpkg --print-architecture)" ] || how+=("-Pcross,nocheck")
  (cd "$source" && dpkg-buildpackage "${how[@]}") >"$work/build-$arch.log" 2>&1 || {
    tail -40 "$work/build-$arch.log" >&2
    echo "package.sh: dpkg-buildpackage -a$arch failed; its log: $work/build-$arch.log" >&2
    return 1
  }
  mkdir -p "$outdir/$arch" "$outdir/debian"
  for file in "$work"/*.dsc "$work"/*.tar.xz "$work"/*_"$arch".*; do
    [ -e "$file" ] || continue
    case $file in
      *-dbgsym_*) ;;
      *.deb) cp "$file" "$outdir/$arch/" ;;
    esac
    mv "$file" "$outdir/debian/"
  done
  cp "$work/build-$arch.log" "$outdir/debian/tickmint_${upstream}-1_$arch.build"
}

# The Debian packages for Debian 11 (bullseye), amd64: the source package
# built in a Debian 11 root (scripts/suites/lib/old_debian.sh) with that
# release's own toolchain, as Debian builds each release's packages, into
# OUTDIR/bullseye/amd64 and the rest of the build into OUTDIR/bullseye/debian.
# Their version is this build's with ~deb11u1 after it, so that it sorts
# below it: an upgrade to Debian 12 takes the Debian 12 build. Without root,
# or without the archive, there are none, and the reason is printed.
build_bullseye_debs() {
  local root inside=/opt/tickmint-deb11 version file
  if [ "$(id -u)" -ne 0 ]; then
    echo "package.sh: no packages for Debian 11: building them in a Debian 11 root needs root" >&2
    return 0
  fi
  if ! root=$(old_debian_root amd64 build); then
    echo "package.sh: no packages for Debian 11: $root" >&2
    return 0
  fi
  version="$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)~deb11u1"
  # One build at a time in the root, whose build folder is always the same.
  local lock
  exec {lock}>"$root.lock"
  flock "$lock"
  rm -rf "${root:?}$inside"
  mkdir -p "$root$inside"
  cp "$outdir"/debian/*.dsc "$outdir"/debian/*.tar.xz "$root$inside/"
  (cd "$root$inside" && dpkg-source --no-check -x ./*.dsc tickmint >/dev/null)
  bullseye_changelog_entry "$root$inside/tickmint/debian/changelog" "$version"
  # The path inside the root is the same for every tree, and so the files.
  old_debian_enter "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEB_BUILD_OPTIONS="nocheck parallel=$CMAKE_BUILD_PARALLEL_LEVEL" \
    sh -c "cd $inside/tickmint && dpkg-buildpackage -us -uc -b" >"$work/build-bullseye.log" 2>&1 || {
    tail -40 "$work/build-bullseye.log" >&2
    echo "package.sh: dpkg-buildpackage in the Debian 11 root failed; its log: $work/build-bullseye.log" >&2
    return 1
  }
  mkdir -p "$outdir/bullseye/amd64" "$outdir/bullseye/debian"
  for file in "$root$inside"/*_amd64.*; do
    case $file in
      *-dbgsym_*) ;;
      *.deb) cp "$file" "$outdir/bullseye/amd64/" ;;
    esac
    mv "$file" "$outdir/bullseye/debian/"
  done
  rm -rf "${root:?}$inside"
  exec {lock}>&-
}

# The head entry of the Debian 11 build's changelog: VERSION for bullseye,
# with the date of the entry below it.
bullseye_changelog_entry() {
  local changelog=$1 version=$2 maintainer date
  maintainer=$(sed -n 's/^Maintainer: //p' "$(dirname "$changelog")/control")
  date=$(dpkg-parsechangelog -l "$changelog" -S Date)
  {
    printf 'tickmint (%s) bullseye; urgency=medium\n\n' "$version"
    printf '  * Built for Debian 11 (bullseye) with its own toolchain.\n\n'
    printf ' -- %s  %s\n\n' "$maintainer" "$date"
    cat "$changelog"
  } >"$changelog.new"
  mv "$changelog.new" "$changelog"
}

# The library that the wheel and the npm package carry for ARCH, built once
# for both from the exported tree, with their tickmint command beside it
# (tickmint). Prints the library's path.
build_bundle_library() {
  local arch=$1 file="$work/bundle-$1/libtickmint.so.1"
  mkdir -p "$work/bundle-$arch"
  (cd "$source" && bash bindings/bundled_library.sh "$file" "$arch" "$work/bundle-$arch/tickmint") >&2
  echo "$file"
}

# The Python wheel of ARCH, into OUTDIR/ARCH.
build_wheel() {
  local arch=$1 bundle=$2
  TICKMINT_BUNDLE_LIBRARY="$bundle" TICKMINT_BUNDLE_COMMAND="$(dirname "$bundle")/tickmint" \
    bash "$source/bindings/python/package.sh" "$outdir/$arch" "$arch" >/dev/null
}

# The one npm package, with the library and the command of every
# ARCH=LIBRARY,COMMAND given.
build_npm_package() {
  bash "$source/bindings/node/package.sh" "$outdir" "$@" >/dev/null
}

# The jar: one serves both platforms. The bundled library of each ARCH built
# in this run goes into it; bindings/java/package.sh builds the other.
build_java_jar() {
  local arch variables=()
  for arch in "${!bundles[@]}"; do
    variables+=("TICKMINT_BUNDLE_LIBRARY_${arch^^}=${bundles[$arch]}")
  done
  env "${variables[@]}" bash "$source/bindings/java/package.sh" "$outdir" >/dev/null
}

# The library for 64-bit Windows as the Windows build makes it (mingw-w64,
# linked statically: it needs only KERNEL32.dll and msvcrt.dll). Prints its
# path.
build_windows_library() {
  local build="$work/windows"
  cmake -S "$source" -B "$build" --toolchain "$source/cmake/toolchains/x86_64-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTICKMINT_INSTALL=OFF -DTICKMINT_BUILD_TOOLS=OFF \
    -DTICKMINT_BUILD_TESTS=OFF -DTICKMINT_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" --target tickmint >/dev/null
  echo "$build/tickmint.dll"
}

# The library that the wheel of ARCH carries: this run's, or else one built
# here for the NuGet package alone. Prints its path.
nuget_linux_library() {
  local arch=$1
  if [ -n "${bundles[$arch]:-}" ]; then
    echo "${bundles[$arch]}"
  else
    build_bundle_library "$arch"
  fi
}

# The NuGet package, with the library of every platform it serves.
build_nupkg() {
  local x64 arm64 windows
  x64=$(nuget_linux_library amd64)
  arm64=$(nuget_linux_library arm64)
  windows=$(build_windows_library)
  bash "$source/bindings/dotnet/package.sh" "$outdir" linux-x64="$x64" linux-arm64="$arm64" \
    win-x64="$windows" >/dev/null
}

# The crate holds sources only: the same for every platform. cargo checks
# that it builds when it is used: the rust suite builds it in a fresh project.
build_crate() {
  local target="$work/crate"
  (cd "$source/bindings/rust" &&
    CARGO_TARGET_DIR="$target" cargo package --offline --allow-dirty --no-verify --quiet)
  cp "$target"/package/tickmint-*.crate "$outdir/"
}

if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "package.sh: $root is not a git clone; package.sh packages a commit of one" \
    "(a Debian source package builds with dpkg-source -x and dpkg-buildpackage instead)" >&2
  exit 1
fi
tickmint_require_packages git xz-utils build-essential cmake make g++ libcurl4-openssl-dev \
  nlohmann-json3-dev dpkg-dev debhelper file python3 g++-mingw-w64-x86-64 g++-aarch64-linux-gnu
# What the tests in the Debian build need (debian/control, <!nocheck>).
[[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]] ||
  tickmint_require_packages libgtest-dev libgmock-dev libfaketime tzdata pkg-config groff-base man-db
command -v cargo >/dev/null 2>&1 || tickmint_require_packages cargo
for arch in "${architectures[@]}"; do
  # shellcheck disable=SC2046
  tickmint_require_packages $(arch_packages "$arch")
done
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

upstream=$(upstream_version)
export_source "$upstream"
# What an earlier build left in OUTDIR would be installed with this one.
rm -rf "$outdir/debian" "$outdir/bullseye" "$outdir"/tickmint-*.tgz "$outdir"/tickmint-*.jar "$outdir"/tickmint-*.pom \
  "$outdir"/Tickmint.*.nupkg "$outdir"/tickmint-*.crate
for arch in "${architectures[@]}"; do
  rm -rf "${outdir:?}/$arch"
done
npm_platforms=()
declare -A bundles=()
what=-F  # the source package and the binary ones, then binary ones only
for arch in "${architectures[@]}"; do
  echo "== package.sh: $arch" >&2
  build_debs "$arch" "$what"
  what=-B
  bundle=$(build_bundle_library "$arch")
  build_wheel "$arch" "$bundle"
  npm_platforms+=("$arch=$bundle,$(dirname "$bundle")/tickmint")
  bundles[$arch]=$bundle
done
build_npm_package "${npm_platforms[@]}"
echo "== package.sh: the Debian packages for Debian 11" >&2
build_bullseye_debs
echo "== package.sh: the Java jar, the NuGet package, the Rust crate" >&2
build_java_jar
build_nupkg
build_crate

echo "package.sh: packages of tickmint $upstream in $outdir:" >&2
(cd "$outdir" && find . -type f | sort | sed 's|^\./|  |') >&2
