#!/usr/bin/env bash
# Builds the npm tarball tickmint-VERSION.tgz into OUTDIR:
#
#   bash bindings/node/package.sh OUTDIR [ARCH[=LIBRARY,COMMAND]...]
#
# The one package carries libtickmint.so.1 and the tickmint command for
# every ARCH named (amd64, the default, and arm64), as
# native/linux-CPU/libtickmint.so.1 and native/linux-CPU/tickmint (CPU as
# Node names it: x64, arm64), and loads the library of the machine it runs
# on; its bin, bin/tickmint, runs that machine's command. So an install from
# the tarball needs no other tickmint package, and asks the registry for
# none. Each copy is the file LIBRARY or COMMAND (absolute paths: ones built
# elsewhere, or cross-built), or one built here as the wheel's is
# (bindings/bundled_library.sh).
set -euo pipefail
outdir=${1:?usage: package.sh OUTDIR [ARCH[=LIBRARY,COMMAND]...]}
shift
platforms=("$@")
[ ${#platforms[@]} -eq 0 ] && platforms=(amd64)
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

# Debian's architecture names, and Node's (process.arch) for each.
node_cpu() {
  case $1 in
    amd64) echo x64 ;;
    arm64) echo arm64 ;;
    *)
      echo "package.sh: no such architecture: $1 (amd64 or arm64)" >&2
      return 1
      ;;
  esac
}

mkdir "$work/tickmint"
cp "$here/package.json" "$here/index.js" "$here/index.d.ts" "$here/README.md" "$work/tickmint/"
# npm packs a LICENSE at the package's top whatever "files" lists.
cp "$here/../../LICENSE" "$work/tickmint/"
cp -r "$here/bin" "$work/tickmint/"
for platform in "${platforms[@]}"; do
  arch=${platform%%=*}
  folder="$work/tickmint/native/linux-$(node_cpu "$arch")"
  mkdir -p "$folder"
  if [ "$platform" != "$arch" ]; then
    files=${platform#*=}
    TICKMINT_BUNDLE_LIBRARY=${files%%,*} TICKMINT_BUNDLE_COMMAND=${files#*,} \
      bash "$here/../bundled_library.sh" "$folder/libtickmint.so.1" "$arch" "$folder/tickmint"
  else
    bash "$here/../bundled_library.sh" "$folder/libtickmint.so.1" "$arch" "$folder/tickmint"
  fi
done
(cd "$work/tickmint" && npm pack --silent --pack-destination "$outdir") | sed "s|^|$outdir/|"
