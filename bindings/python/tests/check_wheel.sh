#!/usr/bin/env bash
# Checks the wheels in OUTDIR, and this machine's as a user meets it:
#
#   bash bindings/python/tests/check_wheel.sh OUTDIR
#
# Every wheel's tag and RECORD match what it carries. This machine's,
# installed into a fresh venv with pip, offline, and run with an empty
# environment, loads its own copy of the library, gives ids, decodes them and
# survives a worker id that the library would refuse; its tickmint command,
# as the script `tickmint` and as `python -m tickmint`, passes the command's
# table of cases (tests/run_cli_cases.py).
set -euo pipefail
outdir=${1:?usage: check_wheel.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/deps.sh"
tickmint_require_packages python3 binutils
python3 -c 'import ensurepip' >/dev/null 2>&1 || tickmint_require_packages python3-venv python3-pip

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' "$here/../../../CMakeLists.txt")

# Every wheel in OUTDIR: the copy of the library and the command it carries
# meet the policy of the manylinux tag it is named for, manylinux2014 (glibc
# 2.17, the C++ runtime of GCC 4.8): every library they need is one the
# policy lets a wheel take from the system, and no symbol version they need
# (read with objdump) is newer than the policy allows; the command, linked
# statically, needs none at all. The script and the package's command are
# the same file. RECORD and WHEEL match its files.
check_tag_and_record() {
  local wheel=$1 file
  for file in tickmint/libtickmint.so.1 tickmint/bin/tickmint "tickmint-$version.data/scripts/tickmint"; do
    python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' \
      "$wheel" "$file" >"$work/$(basename "$file").$(dirname "$file" | tr / _)"
  done
  cmp "$work/tickmint.tickmint_bin" "$work/tickmint.tickmint-$version.data_scripts"
  objdump -p "$work/libtickmint.so.1.tickmint" >"$work/objdump.txt"
  objdump -p "$work/tickmint.tickmint_bin" >"$work/objdump-command.txt"
  readelf -h "$work/libtickmint.so.1.tickmint" >"$work/readelf.txt"
  readelf -h "$work/tickmint.tickmint_bin" >"$work/readelf-command.txt"
  python3 - "$wheel" "$work/objdump.txt" "$version" "$work/readelf.txt" "$work/objdump-command.txt" \
    "$work/readelf-command.txt" <<'PY'
import os, re, sys
wheel, dump, version = os.path.basename(sys.argv[1]), open(sys.argv[2]).read(), sys.argv[3]
header = open(sys.argv[4]).read()
command_dump, command_header = open(sys.argv[5]).read(), open(sys.argv[6]).read()
# manylinux2014's limits (PEP 599), per machine.
limits = {
    "x86_64": {"GLIBC": "2.17", "GLIBCXX": "3.4.19", "CXXABI": "1.3.7", "GCC": "4.8.0"},
    "aarch64": {"GLIBC": "2.18", "GLIBCXX": "3.4.19", "CXXABI": "1.3.7", "GCC": "4.7.0"},
}
system = {"libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libstdc++.so.6", "libgcc_s.so.1"}
machine = {"Advanced Micro Devices X86-64": "x86_64", "AArch64": "aarch64"}[re.search(r"Machine:\s+(.*\S)", header).group(1)]
expected = f"tickmint-{version}-py3-none-manylinux_2_17_{machine}.manylinux2014_{machine}.whl"
assert wheel == expected, f"{wheel} is not named {expected}"
needed = set(re.findall(r"^\s+NEEDED\s+(\S+)$", dump, re.M))
assert needed <= system, f"{wheel}: the library needs {sorted(needed - system)}, which manylinux2014 does not provide"
key = lambda text: tuple(int(part) for part in text.split("."))
newest = {}
for family, found in re.findall(r"\s(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)$", dump, re.M):
    if family not in newest or key(found) > key(newest[family]):
        newest[family] = found
too_new = {family: found for family, found in newest.items() if key(found) > key(limits[machine][family])}
assert "GLIBC" in newest and not too_new, f"{wheel}: the library needs {too_new}, newer than manylinux2014 allows"
print(f"ok: {wheel}: the library needs {', '.join(sorted(needed))}; at most "
      + ", ".join(f"{family}_{found}" for family, found in sorted(newest.items())) + " (manylinux2014)")
command_machine = {"Advanced Micro Devices X86-64": "x86_64", "AArch64": "aarch64"}[re.search(r"Machine:\s+(.*\S)", command_header).group(1)]
assert command_machine == machine, f"{wheel}: the command is built for {command_machine}"
command_needs = re.findall(r"^\s+NEEDED\s+(\S+)$", command_dump, re.M)
command_versions = re.findall(r"\s(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)$", command_dump, re.M)
assert not command_needs and not command_versions, f"{wheel}: the command needs {command_needs} {command_versions}"
print(f"ok: {wheel}: the command needs no shared library and no symbol version (static)")
PY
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
tags = [f"Tag: py3-none-{platform}" for platform in tag.split("-")[-1].split(".")]
assert all(f"{line}\n" in wheel_file for line in tags) and "Root-Is-Purelib: false\n" in wheel_file, wheel_file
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
native=("$outdir"/tickmint-*_"$(uname -m)".whl)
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

# The command's table of cases, through the script that pip installed (the
# program itself) and through python -m tickmint, which Python starts.
static="the command is linked statically and so loads no libfaketime (LD_PRELOAD)"
clock_skips=(--skip "JustOverADayAheadGetsTheNote=$static" --skip "JustUnderADayAheadGetsNoNote=$static")
python3 "$here/../../../tests/run_cli_cases.py" "${clock_skips[@]}" -- "$work/venv/bin/tickmint"
echo "ok: the script tickmint passes the command's cases"
python3 "$here/../../../tests/run_cli_cases.py" "${clock_skips[@]}" \
  --skip "NextToAClosedPipeWithSigpipeIgnored=Python sets SIGPIPE to ignored before any code runs, so the command gets it at its default" \
  --skip "DecodeFromADirectory=Python refuses to start on a directory as standard input" \
  -- "$work/venv/bin/python" -m tickmint
echo "ok: python -m tickmint passes the command's cases"
bash "$here/../../../tests/check_lease_unavailable.sh" "$work/venv/bin/tickmint"
echo "check_wheel: passed"
