#!/usr/bin/env bash
# The packages of scripts/package.sh (built for amd64 and arm64) as a user
# meets them: the Debian packages and the source package pass lintian
# --pedantic, carry a snapshot version of the commit, Multi-Arch fields and
# -dbgsym packages; the amd64 ones install with dpkg, give a C program built
# with pkg-config's flags alone and a CMake project with find_package what
# they need, run with an empty environment, and leave no file behind once
# purged; libtickmint1 of amd64 and of arm64 install side by side. Then the
# checks of the Python wheel and the npm package, here and on Debian 11
# (glibc 2.31): a root made with debootstrap, whose python3 imports the
# wheel and where a C program loads the npm package's library. Then the
# jar, the NuGet package and the Rust crate, each by its binding's own
# check, and the license that each of these carries. Then the Debian 11
# packages, built in a Debian 11 root with its own toolchain: installed there
# with its apt and run, as the jar is with its OpenJDK 17, and the tree built
# there with its CMake and GCC and tested. Last, a clone of the same commit in
# another folder, built without the tests, gives
# byte-identical packages.
#
# The Debian packages install into /usr for a few seconds; they are purged
# on exit, also when a check fails, and a copy left by an earlier run that
# was killed is purged first.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages cmake make g++ gcc pkg-config dpkg-dev file lintian man-db bash-completion \
  git $TICKMINT_AARCH64_PACKAGES

root=$PWD
work=$(mktemp -d)
native=$(dpkg --print-architecture)
packages=("tickmint:$native" "libtickmint-dev:$native" "libtickmint1:$native")
purge_packages() {
  local installed=() package
  for package in "${packages[@]}" libtickmint1:arm64; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$\|config-files'; then
      installed+=("$package")
    fi
  done
  [ ${#installed[@]} -eq 0 ] || dpkg --purge "${installed[@]}" >/dev/null
}
trap 'purge_packages; rm -rf "$work"' EXIT
purge_packages

. scripts/suites/lib/packages.sh
out=$(packages_out amd64 arm64)

. scripts/suites/lib/check.sh

version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
# Between releases, a snapshot of the commit: 1.0.0~git20261221.1a2b3c4-1.
if [ "$(git tag --points-at HEAD --list "v$version")" = "v$version" ]; then
  deb_version="$version-1"
else
  deb_version="$version[~+]git$(TZ=UTC git log -1 --date=format-local:%Y%m%d --format=%cd).$(git rev-parse HEAD | cut -c1-7)-1"
fi
debs=("$out"/amd64/libtickmint1_*_amd64.deb "$out"/amd64/libtickmint-dev_*_amd64.deb
  "$out"/amd64/tickmint_*_amd64.deb)

three_packages_built() {
  ls -1 "${debs[@]}"
  [ "$(ls "$out/amd64"/*.deb | wc -l)" = 3 ] && [ "$(ls "$out/arm64"/*.deb | wc -l)" = 3 ]
}

# Not one tag, of any level, in the binary packages of both architectures
# and the source package; the few that do not apply are overridden in
# debian/, each with its reason.
lintian_is_clean() {
  lintian --pedantic --display-info --display-experimental --fail-on error,warning,info,pedantic \
    "$out"/debian/*.changes >"$work/lintian.out" 2>&1
  ! grep -v 'running with root privileges' "$work/lintian.out"
}

# The source package, and per architecture the three packages and the
# -dbgsym ones, whose debugging symbols are those of the library's build id.
debian_build_is_complete() {
  local dsc arch tree="$work/dbgsym"
  dsc=$(ls "$out"/debian/*.dsc)
  grep -q '^Format: 3.0 (quilt)$' "$dsc"
  (cd "$work" && dpkg-source --no-check -x "$dsc" source >/dev/null) && [ -x "$work/source/debian/rules" ]
  for arch in amd64 arm64; do
    ls "$out"/debian/libtickmint1-dbgsym_*_"$arch".deb "$out"/debian/tickmint-dbgsym_*_"$arch".deb
    rm -rf "$tree" && mkdir -p "$tree"
    dpkg-deb -x "$out"/debian/libtickmint1-dbgsym_*_"$arch".deb "$tree"
    dpkg-deb -x "$out/$arch"/libtickmint1_*_"$arch".deb "$tree"
    local id
    id=$(readelf -n "$tree"/usr/lib/*/libtickmint.so.1.* | sed -n 's/.*Build ID: //p')
    [ -f "$tree/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ]
  done
}

# The symbols file lists exactly the symbols that the library exports.
symbols_file_matches_library() {
  local tree="$work/libtickmint1"
  dpkg-deb -x "${debs[0]}" "$tree"
  dpkg-deb -e "${debs[0]}" "$tree/DEBIAN"
  (cd "$work" && dpkg-gensymbols -v"$version" -plibtickmint1 -P"$tree" \
    -e"$tree$libdir/libtickmint.so.$version" -I"$tree/DEBIAN/symbols" -O/dev/null -c4)
  grep -qx 'activate-noawait ldconfig' "$tree/DEBIAN/triggers"
  [ ! -e "$tree/DEBIAN/postinst" ] && [ ! -e "$tree/DEBIAN/postrm" ]
}

# The fields a package user reads: versions from the project, and the
# dependencies that dpkg-shlibdeps found.
control_fields_are_right() {
  local deb built
  built=$(dpkg-deb -f "${debs[0]}" Version)
  for deb in "${debs[@]}" "$out"/arm64/*.deb; do
    dpkg-deb -f "$deb" Version | grep -Ex "$deb_version"
    [ "$(dpkg-deb -f "$deb" Version)" = "$built" ]
  done
  dpkg-deb -f "${debs[0]}" Depends | grep -q 'libc6 (>= '
  dpkg-deb -f "${debs[1]}" Depends | grep -qx "libtickmint1 (= $built)"
  dpkg-deb -f "${debs[2]}" Depends | grep -q "libtickmint1 (= $built)"
  dpkg-deb -f "${debs[2]}" Depends | grep -q 'libcurl4'
  [ "$(dpkg-deb -f "${debs[0]}" Multi-Arch)" = same ]
  [ "$(dpkg-deb -f "${debs[1]}" Multi-Arch)" = same ]
  [ "$(dpkg-deb -f "${debs[2]}" Multi-Arch)" = foreign ]
}

# libtickmint1 of both architectures at once, as multiarch allows.
libraries_of_both_architectures_install_together() {
  apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends \
    "$out"/amd64/libtickmint1_*.deb "$out"/arm64/libtickmint1_*.deb
  dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' libtickmint1:amd64 libtickmint1:arm64 |
    tee "$work/both"
  [ "$(grep -c ' install ok installed$' "$work/both")" = 2 ]
  [ -f /usr/lib/x86_64-linux-gnu/libtickmint.so.1 ] && [ -f /usr/lib/aarch64-linux-gnu/libtickmint.so.1 ]
  dpkg --purge libtickmint1:amd64 libtickmint1:arm64
}

hello_runs_without_environment() {
  cp docs/examples/c/hello.c "$work/hello.c"
  # shellcheck disable=SC2046
  cc "$work/hello.c" $(pkg-config --cflags --libs tickmint) -o "$work/hello"
  env -i "$work/hello" | tee "$work/hello.out"
  [ "$(grep -c ' worker 42 sequence ' "$work/hello.out")" = 3 ]
}

cmake_consumer_runs_without_environment() {
  env -i PATH=/usr/bin:/bin cmake -S tests/consumer -B "$work/consumer" >/dev/null
  env -i PATH=/usr/bin:/bin cmake --build "$work/consumer" >/dev/null
  env -i "$work/consumer/consumer" | grep -x "TICKMINT_VERSION $version"
}

command_runs_without_environment() {
  [ "$(env -i /usr/bin/tickmint --version)" = "tickmint $version" ]
  env -i /usr/bin/tickmint next -n 2 -w 7 | env -i /usr/bin/tickmint decode | tee "$work/decoded"
  [ "$(grep -c ' worker_id=7 ' "$work/decoded")" = 2 ]
  env -i MANPATH=/usr/share/man /usr/bin/man -w tickmint idgen_bench 3 tickmint 3 NextId
  # bash-completion finds the completion where the package put it (its
  # loader returns 124, "try again", once it has loaded one).
  bash -c '. /usr/share/bash-completion/bash_completion; _completion_loader tickmint;
    complete -p tickmint' | grep -x 'complete -F _tickmint tickmint'
}

# The loader's cache names the library once it is installed (the trigger
# ran ldconfig), and no longer once it is gone.
loader_cache_has_library() {
  local cache
  cache=$(ldconfig -p)
  grep -Eq "^\s*libtickmint\.so\.1 \(.*\) => (/usr)?/lib/$multiarch/libtickmint\.so\.1$" <<<"$cache"
}

nothing_left_after_purge() {
  dpkg --purge "${packages[@]}" >/dev/null
  local path left=0
  while read -r path; do
    [ "$path" = /. ] && continue
    if [ -e "$path" ] || [ -L "$path" ]; then
      # Directories that other packages own too (/usr/share/man, ...) stay.
      if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then
        continue
      fi
      echo "left behind: $path"
      left=1
    fi
  done <"$work/installed-files"
  ! loader_cache_has_library || {
    echo "ldconfig still lists libtickmint.so.1"
    left=1
  }
  [ "$left" = 0 ]
}

# The native build ran ctest (debian/rules), with every test passing; its
# log is the .build file beside the .changes.
debian_build_ran_the_tests() {
  grep -E '^100% tests passed, 0 tests failed out of [0-9]+$' "$out"/debian/tickmint_*_"$native".build
}

check "three Debian packages built per architecture" three_packages_built
if [[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]]; then
  echo "skipped: the tests in the Debian build (DEB_BUILD_OPTIONS has nocheck)"
else
  check "the Debian build of $native ran the tests, all passing" debian_build_ran_the_tests
fi
check "lintian --pedantic: not one tag" lintian_is_clean
check "a source package, and -dbgsym packages with the library's symbols" debian_build_is_complete
check "symbols file, ldconfig trigger" symbols_file_matches_library
check "versions and dependencies" control_fields_are_right
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the packages (dpkg -i needs root)"
elif dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1; then
  dpkg -L "${packages[@]}" | sort -u >"$work/installed-files"
  check "the loader's cache lists the library" loader_cache_has_library
  check "C, pkg-config alone, empty environment" hello_runs_without_environment
  check "CMake find_package, empty environment" cmake_consumer_runs_without_environment
  check "tickmint, man pages, completion" command_runs_without_environment
  check "purged, no file left" nothing_left_after_purge
  check "libtickmint1 for amd64 and arm64 install side by side" \
    libraries_of_both_architectures_install_together
else
  failed=$((failed + 1))
  echo "FAILED: dpkg -i"
  sed 's/^/    /' "$work/dpkg.log"
fi
purge_packages

# The wheel and the npm package, checked by their bindings' own scripts.
# The wheels of both architectures side by side: each is checked against
# its tag's policy, and this machine's is installed.
mkdir "$work/wheels"
cp "$out"/*/tickmint-*.whl "$work/wheels/"
check "bindings/python/tests/check_wheel.sh" bash bindings/python/tests/check_wheel.sh "$work/wheels"
check "bindings/node/test/check_packages.sh" bash bindings/node/test/check_packages.sh "$out"
check "bindings/java/check_jar.sh" bash bindings/java/check_jar.sh "$out"
# The NuGet package with every platform's library, and the crate in a fresh
# project, built against the library of the tree's own build.
check "bindings/dotnet/check_nupkg.sh" bash bindings/dotnet/check_nupkg.sh "$out/Tickmint.$version.nupkg"
check "bindings/rust/check_crate.sh" bash bindings/rust/check_crate.sh "$out/tickmint-$version.crate" \
  "${TICKMINT_BUILD_DIR:-$root/build/dev}"

# The license: each package carries the project's LICENSE, byte for byte,
# where its format puts it, and names it in its own field.
# license_is_carried PACKAGE TEXT-MEMBER FIELD-MEMBER FIELD-PATTERN
license_is_carried() {
  local package=$1 text=$2 field=$3 pattern=$4
  member() {
    case $package in
      *.tgz | *.crate) tar -xzOf "$package" "$1" ;;
      *) unzip -p "$package" "$1" ;;
    esac
  }
  member "$text" | cmp - LICENSE
  member "$field" | tr -s ' \n' ' ' | grep -E "$pattern"
}
for wheel in "$out"/*/tickmint-*.whl; do
  check "$(basename "$wheel"): .dist-info/licenses/LICENSE, License-Expression: MIT" license_is_carried \
    "$wheel" "tickmint-$version.dist-info/licenses/LICENSE" "tickmint-$version.dist-info/METADATA" \
    '^Metadata-Version: 2\.4 .*License-Expression: MIT License-File: LICENSE '
done
check "the npm package: LICENSE at its top, \"license\": \"MIT\"" license_is_carried \
  "$out/tickmint-$version.tgz" package/LICENSE package/package.json '"license": "MIT"'
check "the crate: LICENSE, license = \"MIT\"" license_is_carried \
  "$out/tickmint-$version.crate" "tickmint-$version/LICENSE" "tickmint-$version/Cargo.toml" '^.*license = "MIT"'
check "the NuGet package: LICENSE, <license type=\"file\">" license_is_carried \
  "$out/Tickmint.$version.nupkg" LICENSE Tickmint.nuspec '<license type="file">LICENSE</license>'
check "the jar: META-INF/LICENSE, the pom's <licenses>" license_is_carried \
  "$out/tickmint-$version.jar" META-INF/LICENSE META-INF/maven/io.tickmint/tickmint/pom.xml \
  '<licenses> <license> <name>MIT</name>'
check "the jar's .pom beside it names the license" \
  grep -q '<name>MIT</name>' "$out/tickmint-$version.pom"

# The wheel and the npm package's library on an older system.
. scripts/suites/lib/old_debian.sh
npm_library_works_on_old_debian() {
  mkdir -p "$work/npm"
  tar -xzf "$out/tickmint-$version.tgz" -C "$work/npm"
  old_debian_library_works "$1" amd64 "$work/npm/package/native/linux-x64/libtickmint.so.1"
}
if old_root=$(old_debian_root amd64); then
  check "Debian 11: its python3 imports the wheel and draws ids" \
    old_debian_wheel_works "$old_root" amd64 "$out/amd64/tickmint-$version-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"
  check "Debian 11: a C program loads the npm package's library with dlopen and draws ids" \
    npm_library_works_on_old_debian "$old_root"
else
  echo "skipped: the checks on Debian 11: $old_root"
fi

# The Debian 11 packages that scripts/package.sh built in a Debian 11 root:
# the three, each with the version of the Debian 12 ones and ~deb11u1 after
# it, and a C library dependency that Debian 11's glibc 2.31 meets.
bullseye_packages_built() {
  local deb libc
  [ "$(ls "$out/bullseye/amd64"/*.deb | wc -l)" = 3 ]
  for deb in "$out/bullseye/amd64"/*.deb; do
    dpkg-deb -f "$deb" Version | grep -Ex "$deb_version~deb11u1"
    libc=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
    echo "$(dpkg-deb -f "$deb" Package): libc6 ${libc:-(none)}"
    dpkg --compare-versions "${libc:-0}" le 2.31
  done
}
if [ -d "$out/bullseye/amd64" ] && build_root=$(old_debian_root amd64 build); then
  check "Debian 11: three packages built there, version ~deb11u1, for its glibc" bullseye_packages_built
  check "Debian 11: its apt installs them; C with pkg-config, CMake find_package and the command run" \
    old_debian_packages_work "$build_root" "$out/bullseye/amd64"
  check "Debian 11: its OpenJDK 17 loads the jar and draws ids" \
    old_debian_jar_works "$build_root" "$out/tickmint-$version.jar"
  check "Debian 11: its CMake 3.18 and GCC 10 build the tree, and ctest passes there" \
    old_debian_ctest_passes "$build_root" "$(ls "$out"/debian/*.orig.tar.xz)"
else
  echo "skipped: the Debian 11 packages: ${build_root:-scripts/package.sh built none}"
fi

# The same commit cloned into another folder, packaged there: every .deb,
# the wheels, the npm package, the jar, the NuGet package and the crate are
# the same bytes.
same_packages_from_another_folder() {
  local clone="$work/another/folder/tickmint" file
  git clone -q "$root" "$clone"
  git -C "$clone" checkout -q --detach "$(git rev-parse HEAD)"
  # Without the tests this time: the packages must not depend on them. The
  # clone builds in the Debian 11 root that this tree keeps.
  DEB_BUILD_OPTIONS=nocheck TICKMINT_OLD_DEBIAN_DIR=$(old_debian_dir) \
    bash "$clone/scripts/package.sh" "$work/clone-out" amd64 arm64 2>/dev/null
  local kinds=(-name '*.deb' -o -name '*.whl' -o -name '*.tgz' -o -name '*.jar' -o -name '*.nupkg' -o -name '*.crate')
  (cd "$out" && find . "${kinds[@]}" | sort) >"$work/files"
  (cd "$work/clone-out" && find . "${kinds[@]}" | sort) |
    diff "$work/files" -
  while read -r file; do
    cmp "$out/$file" "$work/clone-out/$file"
  done <"$work/files"
  echo "$(wc -l <"$work/files") files the same"
}
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "skipped: the same packages from a clone in another folder: the tree has uncommitted changes"
else
  check "a clone of the commit in another folder gives byte-identical packages" \
    same_packages_from_another_folder
fi

checks_done
