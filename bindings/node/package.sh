#!/usr/bin/env bash
# Builds the npm tarballs into OUTDIR:
#
#   bash bindings/node/package.sh OUTDIR [ARCH]
#
# tickmint-VERSION.tgz, the package itself, which lists every platform's
# package as an optional dependency, and tickmint-linux-CPU-VERSION.tgz,
# @tickmint/linux-CPU, which carries libtickmint.so.1 for ARCH (amd64 by
# default, or arm64): the file that TICKMINT_BUNDLE_LIBRARY names, or one
# built here with the C++ runtime linked in (bindings/bundled_library.sh).
set -euo pipefail
outdir=${1:?usage: package.sh OUTDIR [ARCH]}
arch=${2:-amd64}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/deps.sh"
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || tickmint_require_packages nodejs npm

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(node -p 'require(process.argv[1]).version' "$here/package.json")
project=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
if [ "$version" != "$project" ]; then
  echo "package.sh: bindings/node/package.json has version $version, the project $project" >&2
  exit 1
fi

mkdir "$work/tickmint" "$work/platform"
cp "$here/index.js" "$here/index.d.ts" "$here/README.md" "$work/tickmint/"
cp -r "$here/bin" "$work/tickmint/"
node "$here/platform/manifest.js" tickmint >"$work/tickmint/package.json"
cp "$here/platform/index.js" "$here/platform/README.md" "$work/platform/"
node "$here/platform/manifest.js" platform "$arch" "$version" >"$work/platform/package.json"
bash "$here/../bundled_library.sh" "$work/platform/libtickmint.so.1" "$arch"
for package in tickmint platform; do
  (cd "$work/$package" && npm pack --silent --pack-destination "$outdir") | sed "s|^|$outdir/|"
done
