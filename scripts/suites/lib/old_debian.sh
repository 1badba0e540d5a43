# Sourced by the suites that try the packages on an older system than this
# one, Debian 11 ("bullseye", glibc 2.31, GCC 10's libstdc++), and by
# scripts/package.sh, which builds Debian 11's packages in such a root:
#
#   old_debian_root ARCH [build]   prints the root's folder, or returns 1
#                                  with the reason on standard output
#
# A root is made once with debootstrap from the Debian archive that apt
# uses here (old_debian_mirror; TICKMINT_DEBIAN_MIRROR overrides it) and kept
# in build/old-debian/bullseye-ARCH (or below TICKMINT_OLD_DEBIAN_DIR), so
# that later runs on the machine reuse it; a root whose making was cut short
# is never used. It holds python3 (for the wheel) and libc6-dev, so that C
# programs for it are built here with `gcc --sysroot=ROOT`. An amd64 root is
# a whole system, entered with chroot. An arm64 root would need its own
# programs run to finish it (debootstrap's second stage), which qemu-user
# cannot do without binfmt_misc, so its packages are unpacked only; its
# programs run as `qemu-aarch64 -L ROOT ROOT/PROGRAM`, on its own libraries.
#
# The build root (bullseye-amd64-build, this machine's architecture only)
# also holds, from Debian 11's archive through its own apt, what building
# the Debian packages and the tests needs, and OpenJDK 17; commands run in
# it with old_debian_enter, as root of a whole system (/proc and /dev).

# qemu-user -L falls back to the host's file wherever a path is missing
# below the root, and the host has arm64 libraries of its own (multiarch):
# so the unpacked root gets the merged /usr that the second stage would
# make (/lib a link to usr/lib, and so on), and its absolute links become
# relative ones that point into the root.
old_debian_settle_for_qemu() {
  local root=$1 dir link target
  for dir in bin sbin lib; do
    if [ -d "$root/$dir" ] && [ ! -L "$root/$dir" ]; then
      mkdir -p "$root/usr/$dir"
      cp -a "$root/$dir/." "$root/usr/$dir/"
      rm -rf "${root:?}/$dir"
      ln -s "usr/$dir" "$root/$dir"
    fi
  done
  find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
  done
}

# The archive that apt's own sources name for this machine's release (its
# main suite, as /etc/os-release names it), so that a local mirror or a
# caching proxy in the sources is used here too. Prints its URI, or returns 1.
old_debian_mirror() {
  if [ -n "${TICKMINT_DEBIAN_MIRROR:-}" ]; then
    echo "$TICKMINT_DEBIAN_MIRROR"
    return 0
  fi
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
    awk -v suite="$codename" '$2 == suite { print $1; found = 1; exit } END { exit !found }'
}

# apt's proxy for http, if apt has one, for debootstrap, which reads only
# the environment.
old_debian_export_proxy() {
  local proxy=
  eval "$(apt-config shell proxy Acquire::http::Proxy)"
  if [ -n "$proxy" ] && [ "$proxy" != DIRECT ] && [ -z "${http_proxy:-}" ]; then
    export http_proxy=$proxy
  fi
}

# Where the roots are kept: build/old-debian of the tree, or the folder that
# TICKMINT_OLD_DEBIAN_DIR names (a clone of the tree reuses the roots so).
old_debian_dir() {
  echo "${TICKMINT_OLD_DEBIAN_DIR:-$PWD/build/old-debian}"
}

# What the build root holds beyond the test root: the build dependencies of
# debian/control and of the tests, as Debian 11 has them, and a JVM.
OLD_DEBIAN_BUILD_PACKAGES="build-essential cmake debhelper dpkg-dev pkg-config libcurl4-openssl-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libfaketime file openjdk-17-jre-headless"

old_debian_root() {
  local arch=$1 flavour=${2:-} dir mirror packages=python3,libc6-dev
  dir="$(old_debian_dir)/bullseye-$arch${flavour:+-$flavour}"
  if [ -f "$dir/.complete" ]; then
    echo "$dir"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "debootstrap needs root"
    return 1
  fi
  if [ -n "$flavour" ] && [ "$arch" != "$(dpkg --print-architecture)" ]; then
    echo "no Debian 11 build root for $arch: only this machine's architecture runs under chroot"
    return 1
  fi
  if ! mirror=$(old_debian_mirror); then
    echo "no Debian 11 root: apt's sources name no archive for this release; set TICKMINT_DEBIAN_MIRROR"
    return 1
  fi
  old_debian_export_proxy
  tickmint_require_packages debootstrap >&2
  rm -rf "$dir" "$dir.partial"
  mkdir -p "$(dirname "$dir")"
  local made=0
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    debootstrap --variant=minbase --include="$packages" bullseye "$dir.partial" "$mirror" \
      >"$dir.log" 2>&1 && made=1
  elif debootstrap --foreign --arch="$arch" --variant=minbase --include="$packages" bullseye \
    "$dir.partial" "$mirror" >"$dir.log" 2>&1; then
    local deb
    for deb in "$dir.partial"/var/cache/apt/archives/*.deb; do
      dpkg-deb -x "$deb" "$dir.partial"
    done
    old_debian_settle_for_qemu "$dir.partial"
    made=1
  fi
  if [ "$made" = 1 ] && [ "$flavour" = build ]; then
    # shellcheck disable=SC2086
    old_debian_enter "$dir.partial" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends $OLD_DEBIAN_BUILD_PACKAGES >>"$dir.log" 2>&1 &&
      old_debian_enter "$dir.partial" apt-get clean >>"$dir.log" 2>&1 || made=0
  fi
  if [ "$made" = 0 ]; then
    echo "no Debian 11 root for $arch: debootstrap or apt-get from $mirror failed ($(tail -1 "$dir.log"))"
    rm -rf "$dir.partial"
    return 1
  fi
  touch "$dir.partial/.complete"
  mv "$dir.partial" "$dir"
  echo "$dir"
}

# Runs COMMAND with ARGS as root of the root ROOT, with /proc and /dev
# mounted there as a whole system has them, in a mount namespace of its
# own: the mounts go when the command ends, however it ends.
old_debian_enter() {
  local root=$1
  shift
  unshare --mount --propagation private -- sh -c '
    root=$1
    shift
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && exec chroot "$root" "$@"' \
    sh "$root" "$@"
}

# Runs PROGRAM (a path inside the root) with ARGS on the root's own system,
# with an empty environment. qemu-user looks up every absolute path below
# the root first, so paths inside the root work as arguments either way.
old_debian_run() {
  local root=$1 arch=$2 program=$3
  shift 3
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    env -i "$(command -v chroot)" "$root" "$program" "$@"
  else
    env -i "$(command -v qemu-aarch64)" -L "$root" "$root$program" "$@"
  fi
}

# A folder inside the root for one check's files, empty; the path as the
# root's programs see it is "/opt/tickmint-check".
old_debian_scratch() {
  rm -rf "$1/opt/tickmint-check"
  mkdir -p "$1/opt/tickmint-check"
  echo "$1/opt/tickmint-check"
}

# The root's python3 imports the tickmint package of WHEEL (unpacked as pip
# would, since the root has no pip), loads the copy of the library that it
# carries, and draws ids under worker id 5 that decode as such.
old_debian_wheel_works() {
  local root=$1 arch=$2 wheel=$3 scratch inside=/opt/tickmint-check
  scratch=$(old_debian_scratch "$root")
  python3 -m zipfile -e "$wheel" "$scratch/site"
  cat >"$scratch/use.py" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import tickmint
tickmint.set_worker_id(5)
ids = [tickmint.next_id() for _ in range(3)]
assert ids == sorted(set(ids)), ids
assert all(tickmint.decode(i).worker_id == 5 for i in ids), ids
assert tickmint.__file__.startswith(sys.argv[1]), tickmint.__file__
print(sys.version.split()[0], ids)
PY
  old_debian_run "$root" "$arch" /usr/bin/python3 "$inside/use.py" "$inside/site"
  rm -rf "$scratch"
}

# Builds bindings/tests/dlopen_next.c into OUTFILE for the root: with its
# headers, start files and C library. Its libc.so linker script names the
# loader, and its libdl.so is, an absolute link that the linker would follow
# out of the root, so scripts naming the root's own files take their place.
old_debian_build_dlopen_next() {
  local root=$1 arch=$2 out=$3 cc=gcc triplet link
  [ "$arch" = arm64 ] && cc=aarch64-linux-gnu-gcc
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  link=$(mktemp -d)
  printf 'GROUP ( %s %s AS_NEEDED ( %s ) )\n' "$root/lib/$triplet/libc.so.6" \
    "$root/usr/lib/$triplet/libc_nonshared.a" "$(echo "$root/lib/$triplet"/ld-linux-*.so.*)" \
    >"$link/libc.so"
  printf 'GROUP ( %s )\n' "$root/lib/$triplet/libdl.so.2" >"$link/libdl.so"
  "$cc" --sysroot="$root" -B"$root/usr/lib/$triplet/" -L"$link" -L"$root/usr/lib/$triplet" \
    -L"$root/lib/$triplet" -std=c99 -Wall -Werror bindings/tests/dlopen_next.c -o "$out" -ldl
  rm -rf "$link"
}

# A C program built against the root's C library loads LIBRARY with dlopen()
# there and draws three ids under worker id 9.
old_debian_library_works() {
  local root=$1 arch=$2 library=$3 scratch inside=/opt/tickmint-check
  scratch=$(old_debian_scratch "$root")
  cp "$library" "$scratch/libtickmint.so.1"
  old_debian_build_dlopen_next "$root" "$arch" "$scratch/dlopen_next"
  old_debian_run "$root" "$arch" "$inside/dlopen_next" "$inside/libtickmint.so.1" | tee "$scratch/ids"
  [ "$(grep -c '^[0-9][0-9]*$' "$scratch/ids")" = 3 ]
  python3 -c 'import sys; ids = [int(line) for line in open(sys.argv[1])]
assert ids == sorted(set(ids)) and all((i >> 6) & 63 == 9 for i in ids), ids' "$scratch/ids"
  rm -rf "$scratch"
}

# The checks of the Debian 11 packages, in the build root, which has
# Debian 11's compiler, CMake, pkg-config and OpenJDK 17. Each takes the
# root and works in its scratch folder, /opt/tickmint-check inside.

# The packages that old_debian_packages_work installs into ROOT, purged.
old_debian_purge_packages() {
  old_debian_enter "$1" sh -c 'pkgs=$(dpkg-query -W -f="\${Package} \${Status}\n" tickmint \
    libtickmint-dev libtickmint1 2>/dev/null | awk "\$NF != \"not-installed\" { print \$1 }")
    [ -z "$pkgs" ] || dpkg --purge $pkgs' >/dev/null
}

# The three packages of DIR install with the root's apt, which refuses
# packages that need a newer C library than the root's; a C program built
# with pkg-config's flags alone, a CMake project that finds the package with
# Debian 11's CMake, and the command run there with an empty environment.
old_debian_packages_work() {
  local root=$1 dir=$2 scratch inside=/opt/tickmint-check
  scratch=$(old_debian_scratch "$root")
  cp "$dir"/*.deb "$scratch/"
  cp docs/examples/c/hello.c "$scratch/"
  cp -r tests/consumer "$scratch/consumer"
  local debs=() deb
  for deb in "$scratch"/*.deb; do
    debs+=("$inside/$(basename "$deb")")
  done
  old_debian_purge_packages "$root"
  old_debian_enter "$root" env -i PATH=/usr/bin:/bin DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${debs[@]}" >"$scratch/apt.log" 2>&1 || {
    cat "$scratch/apt.log"
    return 1
  }
  old_debian_enter "$root" env -i PATH=/usr/bin:/bin sh -ec "cd $inside
    cc hello.c \$(pkg-config --cflags --libs tickmint) -o hello
    env -i ./hello
    cmake -S consumer -B consumer-build >/dev/null && cmake --build consumer-build >/dev/null
    env -i consumer-build/consumer
    env -i /usr/bin/tickmint --version
    env -i /usr/bin/tickmint next -n 2 -w 7 | env -i /usr/bin/tickmint decode" | tee "$scratch/out"
  local version
  version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  [ "$(grep -c ' worker 42 sequence ' "$scratch/out")" = 3 ]
  grep -qx "TICKMINT_VERSION $version" "$scratch/out"
  grep -qx "tickmint $version" "$scratch/out"
  [ "$(grep -c ' worker_id=7 ' "$scratch/out")" = 2 ]
  old_debian_purge_packages "$root"
  rm -rf "$scratch"
}

# The root's OpenJDK 17 runs a program that depends on JAR, with an empty
# environment: the jar's glue and library load there and draw ids, from a
# private folder below java.io.tmpdir that is left empty.
old_debian_jar_works() {
  local root=$1 jar=$2 scratch inside=/opt/tickmint-check
  scratch=$(old_debian_scratch "$root")
  cp "$jar" "$scratch/tickmint.jar"
  mkdir "$scratch/classes" "$scratch/tmp"
  javac --release 17 -cp "$jar" -d "$scratch/classes" bindings/java/consumer/src/main/java/example/Ids.java
  old_debian_enter "$root" env -i /usr/bin/java -Djava.io.tmpdir="$inside/tmp" \
    -cp "$inside/tickmint.jar:$inside/classes" example.Ids | tee "$scratch/out"
  old_debian_enter "$root" /usr/bin/java -version 2>&1 | head -1
  [ "$(grep -c ' worker 42 sequence ' "$scratch/out")" = 3 ]
  grep -Eq "^mapped $inside/tmp/tickmint-[0-9]+/libtickmint\.so\.1 \(deleted\)$" "$scratch/out"
  [ -z "$(ls -A "$scratch/tmp")" ]
  rm -rf "$scratch"
}

# The tree of the upstream tarball TARBALL builds in the root with Debian
# 11's CMake 3.18 and GCC 10, the library, the command and the tests, with
# warnings as errors, and its ctest passes there. One test is left out: the
# park lock's storm of signals, which on glibc 2.31 now and then does not see
# the parked waiter leave at its deadline within its 5000 signals (there 3
# of 5 runs failed once, 2 of 20 and 1 of 40 later), while the same program
# passed every one of 86 runs on this machine's glibc: a matter of the storm's
# pace or of the lock there, not yet told apart.
old_debian_ctest_passes() {
  local root=$1 tarball=$2 scratch inside=/opt/tickmint-check
  scratch=$(old_debian_scratch "$root")
  tar -xJf "$tarball" -C "$scratch" --strip-components=1
  old_debian_enter "$root" env -i PATH=/usr/bin:/bin HOME=/root sh -ec "cd $inside
    cmake -S . -B build -DTICKMINT_WARNINGS_AS_ERRORS=ON -DTICKMINT_BUILD_BENCHMARKS=OFF >build.log
    cmake --build build -j ${CMAKE_BUILD_PARALLEL_LEVEL:-4} >>build.log 2>&1 || { tail -40 build.log; exit 1; }
    cd build && ctest -j ${CTEST_PARALLEL_LEVEL:-4} --output-on-failure \
      -E '^ParkLock.SignalsNeitherEndNorPostponeAParkedWaitersDeadline\$'" | tail -15
  rm -rf "$scratch"
}
