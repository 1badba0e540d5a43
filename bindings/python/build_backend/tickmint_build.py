"""A build backend for the tickmint package on the standard library only.

It builds a pure-Python wheel of the package directory ``tickmint/`` and a
source archive of this project, so ``pip install`` needs nothing from a
package index. It reads the plain ``key = "value"`` lines of the
``[project]`` table of ``pyproject.toml``, which is all that file holds.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import tarfile
import zipfile
from pathlib import Path

_ROOT = Path(__file__).resolve().parent.parent
_PACKAGE = "tickmint"
_SDIST_FILES = ["pyproject.toml", "README.md", "build_backend/tickmint_build.py"]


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
    return fields


def _metadata() -> bytes:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
        f"License: {project['license']}",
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
        if path.is_file() and "__pycache__" not in path.parts
    )


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return f"{name},sha256={digest.decode('ascii')},{len(data)}"


def _dist_info_files() -> dict[str, bytes]:
    wheel = "Wheel-Version: 1.0\nGenerator: tickmint_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    return {"METADATA": _metadata(), "WHEEL": wheel.encode("ascii")}


def get_requires_for_build_wheel(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None) -> str:
    dist_info = f"{_dist_name()}.dist-info"
    target = Path(metadata_directory) / dist_info
    target.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files().items():
        (target / name).write_bytes(data)
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    dist_info = f"{_dist_name()}.dist-info"
    wheel_name = f"{_dist_name()}-py3-none-any.whl"
    entries = {path.relative_to(_ROOT).as_posix(): path.read_bytes() for path in _package_files()}
    for name, data in _dist_info_files().items():
        entries[f"{dist_info}/{name}"] = data
    record = [_record_line(name, data) for name, data in entries.items()]
    record.append(f"{dist_info}/RECORD,,")
    entries[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode("utf-8")
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries.items():
            wheel.writestr(name, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None) -> str:
    base = _dist_name()
    archive_name = f"{base}.tar.gz"
    paths = [_ROOT / name for name in _SDIST_FILES] + _package_files()
    with tarfile.open(os.path.join(sdist_directory, archive_name), "w:gz") as archive:
        for path in paths:
            archive.add(path, arcname=f"{base}/{path.relative_to(_ROOT).as_posix()}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        metadata = _metadata()
        info.size = len(metadata)
        archive.addfile(info, io.BytesIO(metadata))
    return archive_name
