#!/usr/bin/env bash
# The packages of scripts/package.sh as a user meets them: the Debian
# packages pass lintian, install with dpkg, give a C program built with
# pkg-config's flags alone and a CMake project with find_package what they
# need, run with an empty environment, and leave no file behind once
# purged. Then the checks of the Python wheel and the npm packages, here and
# on Debian 11 (glibc 2.31): a root made with debootstrap, whose python3
# imports the wheel and where a C program loads the npm package's library.
#
# The Debian packages install into /usr for a few seconds; they are purged
# on exit, also when a check fails, and a copy left by an earlier run that
# was killed is purged first.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages cmake make g++ gcc pkg-config dpkg-dev file lintian man-db bash-completion

root=$PWD
work=$(mktemp -d)
packages=(tickmint libtickmint-dev libtickmint1)
purge_packages() {
  local installed=() package
  for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$\|config-files'; then
      installed+=("$package")
    fi
  done
  [ ${#installed[@]} -eq 0 ] || dpkg --purge "${installed[@]}" >/dev/null
}
trap 'purge_packages; rm -rf "$work"' EXIT
purge_packages

out="$work/out"
echo "== packages: scripts/package.sh $out" >&2
bash scripts/package.sh "$out"

. scripts/suites/lib/check.sh

version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
debs=("$out/libtickmint1_$version-1_amd64.deb" "$out/libtickmint-dev_$version-1_amd64.deb"
  "$out/tickmint_$version-1_amd64.deb")

three_packages_built() {
  ls -1 "${debs[@]}"
}

# Errors and warnings both fail. The packages are not uploaded to Debian,
# so there is no bug asking for them that their first changelog entry
# could close.
lintian_is_clean() {
  lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "${debs[@]}"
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
  local deb
  for deb in "${debs[@]}"; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ]
  done
  dpkg-deb -f "${debs[0]}" Depends | grep -q 'libc6 (>= '
  dpkg-deb -f "${debs[1]}" Depends | grep -qx "libtickmint1 (= $version-1)"
  dpkg-deb -f "${debs[2]}" Depends | grep -q "libtickmint1 (= $version-1)"
  dpkg-deb -f "${debs[2]}" Depends | grep -q 'libcurl4'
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

check "three Debian packages built" three_packages_built
check "lintian: no error, no warning" lintian_is_clean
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
else
  failed=$((failed + 1))
  echo "FAILED: dpkg -i"
  sed 's/^/    /' "$work/dpkg.log"
fi
purge_packages

# The wheel and the npm packages, checked by their bindings' own scripts.
for binding_check in bindings/python/tests/check_wheel.sh bindings/node/test/check_packages.sh; do
  if [ -f "$binding_check" ]; then
    check "$binding_check" bash "$root/$binding_check" "$out"
  else
    echo "skipped: $binding_check is not in this tree yet"
  fi
done

# The wheel and the npm package's library on an older system.
. scripts/suites/lib/old_debian.sh
npm_library_works_on_old_debian() {
  mkdir -p "$work/npm"
  tar -xzf "$out/tickmint-$version.tgz" -C "$work/npm"
  old_debian_library_works "$1" amd64 "$work/npm/package/native/linux-x64/libtickmint.so.1"
}
if old_root=$(old_debian_root amd64); then
  check "Debian 11: its python3 imports the wheel and draws ids" \
    old_debian_wheel_works "$old_root" amd64 "$out/tickmint-$version-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"
  check "Debian 11: a C program loads the npm package's library with dlopen and draws ids" \
    npm_library_works_on_old_debian "$old_root"
else
  echo "skipped: the checks on Debian 11: $old_root"
fi

checks_done
