#!/usr/bin/env bash
# Checks the wheels in OUTDIR, and this machine's as a user meets it:
#
#   bash bindings/python/tests/check_wheel.sh OUTDIR
#
# Every wheel's tag and RECORD match what it carries. This machine's,
# installed into a fresh venv with pip, offline, and run with an empty
# environment, loads its own copy of the library, gives ids, decodes them and
# survives a worker id that the library would refuse.
set -euo pipefail
outdir=${1:?usage: check_wheel.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/deps.sh"
tickmint_require_packages python3 binutils
python3 -c 'import ensurepip' >/dev/null 2>&1 || tickmint_require_packages python3-venv python3-pip

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' "$here/../../../CMakeLists.txt")

# Every wheel in OUTDIR: its tag follows from the highest C library version
# that the copy it carries needs, that copy needs nothing but the C library,
# and RECORD and WHEEL match its files.
check_tag_and_record() {
  local wheel=$1 glibc minor machine expected needed
  python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("tickmint/libtickmint.so.1"))' \
    "$wheel" >"$work/libtickmint.so.1"
  glibc=$(objdump -T "$work/libtickmint.so.1" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
  minor=$(echo "$glibc" | cut -d. -f2)
  case $(readelf -h "$work/libtickmint.so.1" | sed -n 's/ *Machine: *//p') in
    *X86-64*) machine=x86_64 ;;
    *AArch64*) machine=aarch64 ;;
    *) machine=unknown ;;
  esac
  expected="tickmint-$version-py3-none-manylinux_2_${minor}_${machine}.whl"
  if [ "$(basename "$wheel")" != "$expected" ]; then
    echo "check_wheel: the library needs $glibc on $machine, so the wheel is $expected, not $(basename "$wheel")" >&2
    exit 1
  fi
  echo "ok: $(basename "$wheel"): the library it carries needs at most $glibc"
  needed=$(objdump -p "$work/libtickmint.so.1" | awk '$1 == "NEEDED" { print $2 }' |
    grep -v -e '^libc\.so\.6$' -e '^ld-linux' || true)
  if [ -n "$needed" ]; then
    echo "check_wheel: the library it carries needs more than the C library: $needed" >&2
    exit 1
  fi
  echo "ok: $(basename "$wheel"): the library it carries needs only the C library"
  python3 - "$wheel" <<'PY'
import base64, hashlib, os, sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
names = wheel.namelist()
record_name = next(name for name in names if name.endswith(".dist-info/RECORD"))
rows = [line.split(",") for line in wheel.read(record_name).decode().splitlines()]
listed = {name: (digest, size) for name, digest, size in rows}
assert set(listed) == set(names), f"RECORD lists {sorted(set(listed) ^ set(names))} wrongly"
for name in names:
    if name == record_name:
        assert listed[name] == ("", ""), "RECORD gives a hash of itself"
        continue
    data = wheel.read(name)
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    assert listed[name] == (f"sha256={digest}", str(len(data))), f"RECORD is wrong for {name}"
tag = os.path.basename(sys.argv[1])[: -len(".whl")].split("-", 2)[2]
wheel_file = wheel.read(record_name.replace("RECORD", "WHEEL")).decode()
assert f"Tag: {tag}\n" in wheel_file and "Root-Is-Purelib: false\n" in wheel_file, wheel_file
print(f"ok: {os.path.basename(sys.argv[1])}: RECORD and WHEEL match its {len(names)} files")
PY
}

shopt -s nullglob
wheels=("$outdir"/tickmint-*.whl)
[ "${#wheels[@]}" -gt 0 ] || { echo "check_wheel: no tickmint-*.whl in $outdir" >&2; exit 1; }
for wheel in "${wheels[@]}"; do
  check_tag_and_record "$wheel"
done

# This machine's wheel, installed and run.
native=("$outdir"/tickmint-*-manylinux_*_"$(uname -m)".whl)
if [ "${#native[@]}" -ne 1 ]; then
  echo "check_wheel: want one tickmint wheel for $(uname -m) in $outdir, found ${#native[@]}" >&2
  exit 1
fi
wheel=${native[0]}
python3 -m venv "$work/venv"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/python" -m pip install -q --no-index --no-cache-dir "$wheel"
echo "ok: pip installed it into a fresh venv, offline"

cat >"$work/use.py" <<'PY'
import sys

import tickmint

assert tickmint.__version__ == sys.argv[1], tickmint.__version__
assert not {"ctypes", "os", "datetime"} & set(dir(tickmint)), dir(tickmint)
first = tickmint.next_id()
fields = tickmint.decode(first)
assert (fields.worker_id, fields.sequence, fields.kind) == (1, 5, "ordinary"), fields
try:
    tickmint.set_worker_id(64)
    raise SystemExit("set_worker_id(64) was not refused")
except ValueError as error:
    print("refused:", error)
after = tickmint.next_id()
assert after > first and tickmint.decode(after).worker_id == 1
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "libtickmint" in line}
assert mapped == {tickmint.__file__.rsplit("/", 1)[0] + "/libtickmint.so.1"}, mapped
print(first, fields.time.isoformat(), after)
PY
env -i "$work/venv/bin/python" "$work/use.py" "$version"
echo "ok: with an empty environment it gives ids, decodes them and survives set_worker_id(64)"

# The command that the wheel carries.
drawn=$(env -i "$work/venv/bin/python" -m tickmint next -n 2 -w 7 |
  env -i "$work/venv/bin/python" -m tickmint decode)
echo "$drawn"
[ "$(grep -c ' worker_id=7 ' <<<"$drawn")" = 2 ]
echo "ok: python -m tickmint next and decode draw and decode ids"
echo "check_wheel: passed"
