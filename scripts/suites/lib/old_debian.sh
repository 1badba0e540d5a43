# Sourced by the suites that try the language packages on an older system
# than this one: Debian 11 ("bullseye", glibc 2.31, GCC 10's libstdc++).
#
#   old_debian_root ARCH    prints the root's folder, or returns 1 with the
#                           reason on standard output
#
# The root is made once with debootstrap from Debian's archive
# (TICKMINT_DEBIAN_MIRROR) and kept in build/old-debian/bullseye-ARCH, so that
# later runs on the machine reuse it; a root whose making was cut short is
# never used. It holds python3 (for the wheel) and libc6-dev, so that C
# programs for it are built here with `gcc --sysroot=ROOT`. An amd64 root is
# a whole system, entered with chroot. An arm64 root would need its own
# programs run to finish it (debootstrap's second stage), which qemu-user
# cannot do without binfmt_misc, so its packages are unpacked only; its
# programs run as `qemu-aarch64 -L ROOT ROOT/PROGRAM`, on its own libraries.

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

old_debian_root() {
  local arch=$1 dir="$PWD/build/old-debian/bullseye-$1"
  local mirror=${TICKMINT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  local packages=python3,libc6-dev
  if [ -f "$dir/.complete" ]; then
    echo "$dir"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "debootstrap needs root"
    return 1
  fi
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
  if [ "$made" = 0 ]; then
    echo "no Debian 11 root for $arch: debootstrap from $mirror failed ($(tail -1 "$dir.log"))"
    rm -rf "$dir.partial"
    return 1
  fi
  touch "$dir.partial/.complete"
  mv "$dir.partial" "$dir"
  echo "$dir"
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
