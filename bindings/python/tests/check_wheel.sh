#!/usr/bin/env bash
# Checks the wheel in OUTDIR as a user meets it:
#
#   bash bindings/python/tests/check_wheel.sh OUTDIR
#
# The wheel's tag and RECORD match what it carries; installed into a fresh
# venv with pip, offline, and run with an empty environment, it loads its own
# copy of the library, gives ids, decodes them and survives a worker id that
# the library would refuse.
set -euo pipefail
outdir=${1:?usage: check_wheel.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/deps.sh"
tickmint_require_packages python3 binutils
python3 -c 'import ensurepip' >/dev/null 2>&1 || tickmint_require_packages python3-venv python3-pip

shopt -s nullglob
wheels=("$outdir"/tickmint-*.whl)
if [ "${#wheels[@]}" -ne 1 ]; then
  echo "check_wheel: want exactly one tickmint-*.whl in $outdir, found ${#wheels[@]}" >&2
  exit 1
fi
wheel=${wheels[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' "$here/../../../CMakeLists.txt")

# The tag follows from the highest C library version the carried copy needs.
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
echo "ok: tagged manylinux_2_${minor}_${machine}, the library needs at most $glibc"
needed=$(objdump -p "$work/libtickmint.so.1" | awk '$1 == "NEEDED" { print $2 }' | grep -v -e '^libc\.so\.6$' -e '^ld-linux' || true)
if [ -n "$needed" ]; then
  echo "check_wheel: the carried library needs more than the C library: $needed" >&2
  exit 1
fi
echo "ok: the carried library needs only the C library"

python3 - "$wheel" <<'PY'
import base64, hashlib, sys, zipfile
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
tag = sys.argv[1].rsplit("-", 3)[-3:]
wheel_file = wheel.read(record_name.replace("RECORD", "WHEEL")).decode()
assert f"Tag: {'-'.join(tag)[:-4]}\n" in wheel_file, wheel_file
assert "Root-Is-Purelib: false\n" in wheel_file, wheel_file
print(f"ok: RECORD and WHEEL match the {len(names)} files of the wheel")
PY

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
echo "check_wheel: passed"
