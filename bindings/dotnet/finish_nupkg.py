"""Finishes the package that Debian's nuget 2.8 packed, in place:

    python3 bindings/dotnet/finish_nupkg.py NUPKG

- The manifest gets the license elements that NuGet 4.9 and later read,
  <license type="file">LICENSE</license> (the text at the package's top),
  with the <licenseUrl> that newer NuGet writes for clients older than that.
  nuget 2.8 validates a manifest against its own schema, which knows neither
  <license> nor a file-typed license, so they cannot be in Tickmint.nuspec.
- Every member is written again in name order with one date, that of
  SOURCE_DATE_EPOCH (else the project's base time, as the wheel's members
  carry): nuget stamps each member with the time of packing and takes them
  in the order the file system lists them, so two builds of one commit
  would differ. The members' contents are nuget's; its part names and
  relationship ids do not change between builds.
"""

import datetime
import os
import re
import sys
import zipfile

MANIFEST = "Tickmint.nuspec"
LICENSE_FILE = "LICENSE"
LICENSE_ELEMENTS = (
    f'    <license type="file">{LICENSE_FILE}</license>\n'
    "    <licenseUrl>https://aka.ms/deprecateLicenseUrl</licenseUrl>\n"
)


def member_date() -> tuple[int, int, int, int, int, int]:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return (2020, 2, 19, 18, 20, 2)
    # A zip date holds years from 1980 and even seconds.
    moment = datetime.datetime.fromtimestamp(max(int(epoch), 315532800), datetime.timezone.utc)
    return moment.timetuple()[:6]


def with_license(manifest: bytes) -> bytes:
    text = manifest.decode("utf-8")
    if "<license " in text:
        return manifest
    finished, count = re.subn(r"(\n)(\s*</metadata>)", lambda found: "\n" + LICENSE_ELEMENTS + found.group(2), text, 1)
    if count != 1:
        raise SystemExit(f"finish_nupkg: no </metadata> in {MANIFEST}")
    return finished.encode("utf-8")


def main(path: str) -> None:
    with zipfile.ZipFile(path) as packed:
        members = {info.filename: packed.read(info) for info in packed.infolist()}
    if LICENSE_FILE not in members:
        raise SystemExit(f"finish_nupkg: {path} carries no {LICENSE_FILE}")
    members[MANIFEST] = with_license(members[MANIFEST])
    date = member_date()
    with zipfile.ZipFile(path + ".new", "w") as finished:
        for name in sorted(members):
            info = zipfile.ZipInfo(name, date_time=date)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            finished.writestr(info, members[name])
    os.replace(path + ".new", path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: finish_nupkg.py NUPKG")
    main(sys.argv[1])
