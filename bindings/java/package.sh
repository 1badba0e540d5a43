#!/usr/bin/env bash
# Builds the jar into OUTDIR:
#
#   bash bindings/java/package.sh OUTDIR
#
# tickmint-VERSION.jar carries the classes and, for linux-x86_64 and
# linux-aarch64, the JNI glue and libtickmint.so.1 with its C++ runtime
# linked in (bindings/java/natives.sh); tickmint-VERSION.pom beside it is the
# project's pom.xml, for mvn install:install-file. The library of each
# architecture is the file that TICKMINT_BUNDLE_LIBRARY_AMD64 or
# TICKMINT_BUNDLE_LIBRARY_ARM64 names, or one built here (arm64 with Debian's
# cross compiler). Maven runs offline against Debian's Maven repository.
set -euo pipefail
outdir=${1:?usage: package.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/deps.sh"
# shellcheck disable=SC2086
tickmint_require_packages $TICKMINT_JAVA_PACKAGES

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n '0,/^  <version>\(.*\)<\/version>$/s//\1/p' "$here/pom.xml")
project=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
if [ "$version" != "$project" ]; then
  echo "package.sh: bindings/java/pom.xml has version $version, the project $project" >&2
  exit 1
fi

for arch in amd64 arm64; do
  variable=TICKMINT_BUNDLE_LIBRARY_${arch^^}
  TICKMINT_BUNDLE_LIBRARY=${!variable:-} bash "$here/natives.sh" "$work/natives" "$arch"
done
# A copy of the project, so that the build leaves nothing in the tree. The
# jar's members carry the date of SOURCE_DATE_EPOCH when it is set (the last
# commit's, from scripts/package.sh), else the one that pom.xml fixes.
cp -r "$here/pom.xml" "$here/src" "$work/"
mvn -o -q -B -Dstyle.color=never -Dmaven.repo.local=/usr/share/maven-repo -Dmaven.test.skip=true \
  ${SOURCE_DATE_EPOCH:+-Dproject.build.outputTimestamp="$SOURCE_DATE_EPOCH"} \
  -Dtickmint.natives.dir="$work/natives" -Dtickmint.license.dir="$here/../.." -f "$work/pom.xml" package >&2
cp "$work/target/tickmint-$version.jar" "$outdir/"
cp "$here/pom.xml" "$outdir/tickmint-$version.pom"
echo "$outdir/tickmint-$version.jar"
