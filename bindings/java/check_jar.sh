#!/usr/bin/env bash
# Checks the jar that bindings/java/package.sh built into OUTDIR, as a user
# meets it:
#
#   bash bindings/java/check_jar.sh OUTDIR
#
# The jar carries the JNI glue and the library for linux-x86_64 and
# linux-aarch64, each built for its machine, needing only the C library (and
# its loader) and of it nothing newer than glibc 2.17;
# installed with mvn install:install-file into a Maven repository of its
# own (with Debian's as the only remote, so nothing is downloaded), it is
# the dependency of a fresh project (bindings/java/consumer), which builds
# and runs with an empty environment, and loads the jar's copy of the
# library, leaving nothing behind in java.io.tmpdir.
set -euo pipefail
outdir=$(cd "${1:?usage: check_jar.sh OUTDIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/deps.sh"
# shellcheck disable=SC2086
tickmint_require_packages $TICKMINT_JAVA_PACKAGES binutils
version=$(sed -n '0,/^  <version>\(.*\)<\/version>$/s//\1/p' "$here/pom.xml")
jar="$outdir/tickmint-$version.jar"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== the jar's native code"
mkdir "$work/jar"
(cd "$work/jar" && jar xf "$jar")
for platform_machine in "linux-x86_64 X86-64" "linux-aarch64 AArch64"; do
  read -r platform machine <<<"$platform_machine"
  for file in libtickmint_jni.so libtickmint.so.1; do
    path="$work/jar/META-INF/native/$platform/$file"
    readelf -h "$path" | grep -q "Machine:.*$machine"
    needed=$(objdump -p "$path" | awk '/NEEDED/ { print $2 }' | tr '\n' ' ')
    glibc=$(objdump -T "$path" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
    echo "$platform/$file: $machine, needs $needed(at most $glibc)"
    # Only the C library, its loader, and the C++ runtime that every system
    # with a C++ compiler's runtime has (the portable build links it shared).
    [ -z "$(tr ' ' '\n' <<<"$needed" |
      grep -Ev '^(libc\.so\.6|libpthread\.so\.0|libdl\.so\.2|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux-[a-z0-9-]+\.so\.[12])?$')" ]
    # Each loads on glibc 2.17 and later, as the wheel's library does: a
    # symbol of a later version (dlopen@GLIBC_2.34 from a glue built without
    # src/portable_glibc.h) would keep the jar from loading on Debian 11.
    [ "$(printf '%s\n' "$glibc" GLIBC_2.17 | sort -V | tail -1)" = GLIBC_2.17 ]
  done
done

echo "== a fresh project that depends on the installed jar"
cat >"$work/settings.xml" <<SETTINGS
<settings>
  <localRepository>$work/repository</localRepository>
  <mirrors>
    <mirror><id>debian</id><mirrorOf>*</mirrorOf><url>file:///usr/share/maven-repo</url></mirror>
  </mirrors>
</settings>
SETTINGS
maven=(mvn -B -q -Dstyle.color=never -s "$work/settings.xml")
"${maven[@]}" install:install-file -Dfile="$jar" -DpomFile="$outdir/tickmint-$version.pom"
cp -r "$here/consumer" "$work/consumer"
(cd "$work/consumer" && "${maven[@]}" package)
installed="$work/repository/io/tickmint/tickmint/$version/tickmint-$version.jar"
cmp "$jar" "$installed"

echo "== run with an empty environment"
mkdir "$work/tmp"
java=$(readlink -f "$(command -v java)")
env -i "$java" -Djava.io.tmpdir="$work/tmp" -cp "$work/consumer/target/ids-1.jar:$installed" \
  example.Ids | tee "$work/ids.out"
[ "$(grep -c ' worker 42 sequence ' "$work/ids.out")" = 3 ]
grep -Eq "^mapped $work/tmp/tickmint-[0-9]+/libtickmint\.so\.1 \(deleted\)$" "$work/ids.out"
[ -z "$(ls -A "$work/tmp")" ]
echo "check_jar.sh: the jar works from a fresh project"
