#!/usr/bin/env bash
# Builds the NuGet package Tickmint.VERSION.nupkg into OUTDIR:
#
#   bash bindings/dotnet/package.sh OUTDIR RID=LIBRARY...
#
# Each RID=LIBRARY puts the library file LIBRARY into the package at
# runtimes/RID/native/ under the name .NET's runtime looks for there
# (libtickmint.so for linux-*, tickmint.dll for win-*), for example
# linux-x64=build/package-amd64-bundle/libtickmint.so.1. The binding itself
# is compiled with Mono's C# compiler (build.sh) and packed with Debian's
# nuget (Tickmint.nuspec); finish_nupkg.py then adds the license elements
# that nuget 2.8 does not know and gives every member one date, so that one
# commit gives one package.
set -euo pipefail
out=${1:?usage: package.sh OUTDIR RID=LIBRARY...}
shift
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/deps.sh"
tickmint_require_packages mono-mcs mono-devel libmono-system-json4.0-cil nuget python3
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

bash "$here/build.sh" "$stage/build"
mkdir -p "$stage/lib/net461"
cp "$stage/build/Tickmint.dll" "$stage/build/Tickmint.xml" "$stage/lib/net461/"
cp "$here/../../LICENSE" "$stage/LICENSE"
for native in "$@"; do
  rid=${native%%=*}
  file=${native#*=}
  case $rid in
    linux-*) name=libtickmint.so ;;
    win-*) name=tickmint.dll ;;
    *)
      echo "package.sh: no platform $rid (linux-x64, linux-arm64, win-x64 ...)" >&2
      exit 2
      ;;
  esac
  mkdir -p "$stage/runtimes/$rid/native"
  cp "$file" "$stage/runtimes/$rid/native/$name"
done
cp "$here/Tickmint.nuspec" "$stage/"
# nuget keeps its caches under HOME; a scratch one keeps the build's own.
(cd "$stage" && HOME="$stage/home" nuget pack Tickmint.nuspec -Version "$version" -OutputDirectory "$out" \
  -NoPackageAnalysis -NonInteractive) >&2
python3 "$here/finish_nupkg.py" "$out/Tickmint.$version.nupkg"
echo "$out/Tickmint.$version.nupkg"
