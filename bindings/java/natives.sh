#!/usr/bin/env bash
# Puts the native code of the jar for one platform into the folder that
# pom.xml takes as a resource folder:
#
#   bash bindings/java/natives.sh NATIVES_DIR [ARCH]
#
# NATIVES_DIR/META-INF/native/PLATFORM/ gets libtickmint_jni.so, the JNI glue
# compiled here against the JDK's jni.h, and libtickmint.so.1, the library
# that bindings/bundled_library.sh gives (TICKMINT_BUNDLE_LIBRARY, or one
# built with the C++ runtime linked in). ARCH is amd64 (linux-x86_64, the
# default) or arm64 (linux-aarch64, cross-built with Debian's
# gcc-aarch64-linux-gnu). jni.h is the same for both, and so is jni_md.h on
# Linux, so the host's JDK serves the cross build too.
set -euo pipefail
natives=${1:?usage: natives.sh NATIVES_DIR [ARCH]}
arch=${2:-amd64}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/deps.sh"

case $arch in
  amd64) platform=linux-x86_64 cc=gcc ;;
  arm64) platform=linux-aarch64 cc=aarch64-linux-gnu-gcc ;;
  *)
    echo "natives.sh: no such architecture: $arch (amd64 or arm64)" >&2
    exit 2
    ;;
esac
tickmint_require_packages openjdk-17-jdk-headless binutils
if [ "$arch" = arm64 ]; then tickmint_require_packages gcc-aarch64-linux-gnu; else tickmint_require_packages gcc; fi

jdk=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
mkdir -p "$natives/META-INF/native/$platform"
out=$(cd "$natives/META-INF/native/$platform" && pwd)
# The glue is built as the library beside it (TICKMINT_PORTABLE): it loads
# on glibc 2.17 and later. src/portable_glibc.h binds dlopen and the other
# dl functions to their first version, which glibc 2.34 and later keep in
# libc and older ones have in libdl, hence libdl.so.2 named here; the
# build folder's path is mapped away.
"$cc" -std=c99 -O2 -fPIC -shared -Wall -Wextra -Wpedantic -Werror -D_GNU_SOURCE \
  -fvisibility=hidden -I"$jdk/include" -I"$jdk/include/linux" \
  -include "$here/../../src/portable_glibc.h" -ffile-prefix-map="$here/../..=." \
  -Wl,-z,relro,-z,now,-z,noexecstack -Wl,--as-needed -s \
  "$here/src/main/c/tickmint_jni.c" -o "$out/libtickmint_jni.so" \
  -Wl,--push-state,--no-as-needed,-l:libdl.so.2,--pop-state
bash "$here/../bundled_library.sh" "$out/libtickmint.so.1" "$arch"
