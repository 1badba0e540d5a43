"""A build backend for the tickmint package on the standard library only.

It builds a platform wheel that carries ``libtickmint.so.1`` inside the
package and the ``tickmint`` command twice: as the wheel's script (pip
installs it as the environment's ``bin/tickmint``, the program itself, with
no interpreter in between) and as ``tickmint/bin/tickmint``, which
``python -m tickmint`` runs. A source archive holds the sources of both, so
that ``pip install`` needs nothing from a package index.

The library in the wheel is the file named by the environment variable
``TICKMINT_BUNDLE_LIBRARY`` when it is set (a prebuilt or cross-built copy),
the command the file named by ``TICKMINT_BUNDLE_COMMAND``; whatever is not
given this backend builds with CMake from the tickmint sources
(``TICKMINT_PORTABLE``, so that the library loads on older systems than the
one it is built on, and the command, linked statically, needs no shared
library). The wheel's platform tag is read from both files: their machine,
the libraries they need and the highest symbol version they need of each of
glibc, libstdc++ and libgcc (``GLIBC_``, ``GLIBCXX_``, ``CXXABI_``,
``GCC_``) give the oldest manylinux policy that allows them all.

The version is the tickmint project's, from ``project(... VERSION ...)`` in
its top ``CMakeLists.txt``. The other fields come from the plain
``key = "value"`` lines of the ``[project]`` table of ``pyproject.toml``.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import stat
import struct
import subprocess
import tarfile
import tempfile
import zipfile
from pathlib import Path

_ROOT = Path(__file__).resolve().parent.parent
_PACKAGE = "tickmint"
_SONAME = "libtickmint.so.1"
_LICENSE = "LICENSE"
_COMMAND = "tickmint"
# Where python -m tickmint finds the command, inside the package.
_PACKAGE_COMMAND = f"{_PACKAGE}/bin/{_COMMAND}"
_SDIST_FILES = ["pyproject.toml", "README.md", "build_backend/tickmint_build.py"]
# What building the library alone needs of the tickmint tree; a source
# archive carries these under library/.
_LIBRARY_SOURCES = ["CMakeLists.txt", "LICENSE", "src", "include", "tools", "bench", "man"]
# ELF machine numbers, and the wheel platform suffix of each.
_MACHINES = {62: "x86_64", 183: "aarch64"}
_SHT_DYNAMIC = 6
_SHT_GNU_VERNEED = 0x6FFFFFFE
_DT_NEEDED = 1
# The manylinux policies (PEP 599, PEP 600) that a wheel of this package can
# meet, oldest first: each tag with its aliases, and per machine the newest
# symbol version it allows of each runtime library. The libraries a policy
# lets a wheel need from the system, of those a C++ library may link.
_POLICIES = [
    (
        ["manylinux_2_17", "manylinux2014"],
        {
            "x86_64": {"GLIBC": "2.17", "GLIBCXX": "3.4.19", "CXXABI": "1.3.7", "GCC": "4.8.0"},
            "aarch64": {"GLIBC": "2.18", "GLIBCXX": "3.4.19", "CXXABI": "1.3.7", "GCC": "4.7.0"},
        },
    ),
    (
        ["manylinux_2_28"],
        {
            "x86_64": {"GLIBC": "2.28", "GLIBCXX": "3.4.24", "CXXABI": "1.3.11", "GCC": "7.0.0"},
            "aarch64": {"GLIBC": "2.28", "GLIBCXX": "3.4.24", "CXXABI": "1.3.11", "GCC": "7.0.0"},
        },
    ),
]
_SYSTEM_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0",
    "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
}  # fmt: skip
_VERSION_NAME = re.compile(r"(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9]+(?:\.[0-9]+)*)$")


def _library_tree() -> Path:
    """The folder with the library's CMakeLists.txt: library/ in a source
    archive, otherwise the tickmint tree that holds bindings/python."""
    for candidate in (_ROOT / "library", _ROOT.parent.parent):
        if (candidate / "CMakeLists.txt").is_file() and (candidate / "src" / "tickmint.cc").is_file():
            return candidate
    raise RuntimeError(
        "tickmint_build: no library sources next to this package; set "
        "TICKMINT_BUNDLE_LIBRARY to the path of a built libtickmint.so.1"
    )


def _version() -> str:
    text = (_library_tree() / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*tickmint\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not found:
        raise RuntimeError("tickmint_build: no project(tickmint VERSION ...) in CMakeLists.txt")
    return found.group(1)


def _project() -> dict[str, str]:
    fields: dict[str, str] = {}
    table = ""
    for raw in (_ROOT / "pyproject.toml").read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if line.startswith("["):
            table = line
        elif table == "[project]" and "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            fields[key.strip()] = value.strip().strip('"')
    fields["version"] = _version()
    return fields


def _license_text() -> bytes:
    return (_library_tree() / _LICENSE).read_bytes()


def _metadata() -> bytes:
    # Metadata 2.4 (PEP 639) gives the license as an SPDX expression and
    # names the license's text, which a wheel carries in .dist-info/licenses/
    # and a source archive at its top.
    project = _project()
    lines = [
        "Metadata-Version: 2.4",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
        f"License-Expression: {project['license']}",
        f"License-File: {_LICENSE}",
        "Description-Content-Type: text/markdown",
        "",
        (_ROOT / project["readme"]).read_text(encoding="utf-8"),
    ]
    return "\n".join(lines).encode("utf-8")


def _dist_name() -> str:
    project = _project()
    return f"{project['name']}-{project['version']}"


def _package_files() -> list[Path]:
    return sorted(
        path
        for path in (_ROOT / _PACKAGE).rglob("*")
        if path.is_file()
        and "__pycache__" not in path.parts
        and path.name not in (_SONAME, "_version.py")
        and path.relative_to(_ROOT).as_posix() != _PACKAGE_COMMAND
    )


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return f"{name},sha256={digest.decode('ascii')},{len(data)}"


# --- What the library needs, read from its ELF file -------------------------


def _c_string(elf: bytes, offset: int) -> str:
    return elf[offset : elf.index(b"\0", offset)].decode("ascii")


def _needs(elf: bytes) -> tuple[str, list[str], list[str]]:
    """The machine of a 64-bit little-endian ELF file, the libraries it
    needs (DT_NEEDED) and the symbol versions it needs of them (its
    .gnu.version_r section)."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        raise RuntimeError("tickmint_build: the library is not a 64-bit little-endian ELF file")
    machine = struct.unpack_from("<H", elf, 18)[0]
    if machine not in _MACHINES:
        raise RuntimeError(f"tickmint_build: no wheel platform for ELF machine {machine}")
    section_offset = struct.unpack_from("<Q", elf, 40)[0]
    entry_size, count = struct.unpack_from("<HH", elf, 58)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, section_offset + i * entry_size) for i in range(count)]
    libraries, versions = [], []
    for _, kind, _, _, offset, size, link, entries, _, _ in sections:
        strings = sections[link][4]
        if kind == _SHT_DYNAMIC:
            for tag, value in struct.iter_unpack("<qQ", elf[offset : offset + size]):
                if tag == _DT_NEEDED:
                    libraries.append(_c_string(elf, strings + value))
        elif kind == _SHT_GNU_VERNEED:
            need = offset
            for _ in range(entries):
                _, aux_count, _, aux, next_need = struct.unpack_from("<HHIII", elf, need)
                entry = need + aux
                for _ in range(aux_count):
                    _, _, _, name, next_aux = struct.unpack_from("<IHHII", elf, entry)
                    versions.append(_c_string(elf, strings + name))
                    entry += next_aux
                need += next_need
    return _MACHINES[machine], libraries, versions


def _version_key(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in version.split("."))


def newest_versions(versions: list[str]) -> dict[str, str]:
    """The newest version needed of each runtime library, by its prefix:
    {"GLIBC": "2.17", "GLIBCXX": "3.4", ...}."""
    newest: dict[str, str] = {}
    for found in filter(None, map(_VERSION_NAME.match, versions)):
        family, version = found.groups()
        if family not in newest or _version_key(version) > _version_key(newest[family]):
            newest[family] = version
    return newest


def platform_tag(library: Path, *others: Path) -> str:
    """The wheel platform tag of the oldest manylinux policy that allows
    every library and symbol version that the library and the other files
    (the command) need, with its aliases
    (manylinux_2_17_x86_64.manylinux2014_x86_64); linux_MACHINE, for this
    machine only, when none does."""
    machine, libraries, versions = _needs(library.read_bytes())
    for other in others:
        other_machine, other_libraries, other_versions = _needs(other.read_bytes())
        if other_machine != machine:
            raise RuntimeError(f"tickmint_build: {other} is built for {other_machine}, the library for {machine}")
        libraries += other_libraries
        versions += other_versions
    newest = newest_versions(versions)
    if "GLIBC" not in newest:
        raise RuntimeError(f"tickmint_build: {library} needs no GLIBC_ symbol version")
    if set(libraries) <= _SYSTEM_LIBRARIES:
        for names, machines in _POLICIES:
            allowed = machines[machine]
            if all(family in allowed and _version_key(version) <= _version_key(allowed[family])
                   for family, version in newest.items()):  # fmt: skip
                return ".".join(f"{name}_{machine}" for name in names)
    return f"linux_{machine}"


# --- The library that goes into the wheel -----------------------------------


def _build(scratch: Path) -> tuple[Path, Path]:
    """The library and the command, built with CMake in `scratch`."""
    source, build = _library_tree(), scratch / "build"
    configure = [
        "cmake", "-S", str(source), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
        "-DTICKMINT_PORTABLE=ON", "-DTICKMINT_INSTALL=OFF", "-DTICKMINT_BUILD_TOOLS=ON",
        "-DTICKMINT_BUILD_TESTS=OFF", "-DTICKMINT_BUILD_BENCHMARKS=OFF",
    ]  # fmt: skip
    targets = ["--target", "tickmint", "tickmint_command"]
    try:
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), *targets], check=True, stdout=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError) as error:
        raise RuntimeError(
            f"tickmint_build: building libtickmint with CMake failed ({error}); it needs "
            "cmake and g++, or set TICKMINT_BUNDLE_LIBRARY and TICKMINT_BUNDLE_COMMAND to a "
            "built libtickmint.so.1 and tickmint"
        ) from None
    return build / _SONAME, build / "tools" / "tickmint" / _COMMAND


def _given(variable: str) -> bytes | None:
    given = os.environ.get(variable)
    if not given:
        return None
    if not os.path.isabs(given) or not os.path.isfile(given):
        # pip runs this backend in a folder of its choosing.
        raise RuntimeError(f"tickmint_build: {variable} must be the absolute path of a file, not {given!r}")
    return Path(given).read_bytes()


def _native_bytes() -> tuple[bytes, bytes]:
    """The library and the command: the files given, and what is not given
    built here."""
    library, command = _given("TICKMINT_BUNDLE_LIBRARY"), _given("TICKMINT_BUNDLE_COMMAND")
    if library is None or command is None:
        with tempfile.TemporaryDirectory(prefix="tickmint-build-") as scratch:
            built = _build(Path(scratch))
            library = library if library is not None else built[0].read_bytes()
            command = command if command is not None else built[1].read_bytes()
    return library, command


# --- The hooks ---------------------------------------------------------------


def _wheel_file(tag: str) -> bytes:
    # One Tag line per platform of a compressed tag set.
    tags = "".join(f"Tag: py3-none-{platform}\n" for platform in tag.split("."))
    return f"Wheel-Version: 1.0\nGenerator: tickmint_build\nRoot-Is-Purelib: false\n{tags}".encode("ascii")


def get_requires_for_build_wheel(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None) -> str:
    # Without this hook pip would build the whole wheel, library included,
    # only to read its metadata.
    dist_info = f"{_dist_name()}.dist-info"
    target = Path(metadata_directory) / dist_info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_bytes(_metadata())
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    library, command = _native_bytes()
    with tempfile.TemporaryDirectory(prefix="tickmint-tag-") as scratch:
        (Path(scratch) / _SONAME).write_bytes(library)
        (Path(scratch) / _COMMAND).write_bytes(command)
        tag = platform_tag(Path(scratch) / _SONAME, Path(scratch) / _COMMAND)
    dist_info = f"{_dist_name()}.dist-info"
    script = f"{_dist_name()}.data/scripts/{_COMMAND}"
    entries = {path.relative_to(_ROOT).as_posix(): path.read_bytes() for path in _package_files()}
    entries[f"{_PACKAGE}/_version.py"] = f'version = "{_version()}"\n'.encode("ascii")
    entries[f"{_PACKAGE}/{_SONAME}"] = library
    entries[_PACKAGE_COMMAND] = command
    entries[script] = command
    executables = {f"{_PACKAGE}/{_SONAME}", _PACKAGE_COMMAND, script}
    entries[f"{dist_info}/METADATA"] = _metadata()
    entries[f"{dist_info}/WHEEL"] = _wheel_file(tag)
    entries[f"{dist_info}/licenses/{_LICENSE}"] = _license_text()
    record = [_record_line(name, data) for name, data in entries.items()]
    record.append(f"{dist_info}/RECORD,,")
    entries[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode("utf-8")
    wheel_name = f"{_dist_name()}-py3-none-{tag}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries.items():
            info = zipfile.ZipInfo(name, date_time=(2020, 2, 19, 18, 20, 2))
            # A regular file's type bits too: pip marks a file executable only
            # when they are there.
            info.external_attr = (stat.S_IFREG | (0o755 if name in executables else 0o644)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None) -> str:
    base = _dist_name()
    archive_name = f"{base}.tar.gz"
    tree = _library_tree()
    with tarfile.open(os.path.join(sdist_directory, archive_name), "w:gz") as archive:
        for path in [_ROOT / name for name in _SDIST_FILES] + _package_files():
            archive.add(path, arcname=f"{base}/{path.relative_to(_ROOT).as_posix()}")
        for name in _LIBRARY_SOURCES:
            archive.add(tree / name, arcname=f"{base}/library/{name}")
        for name, data in ((_LICENSE, _license_text()), ("PKG-INFO", _metadata())):
            info = tarfile.TarInfo(f"{base}/{name}")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return archive_name
