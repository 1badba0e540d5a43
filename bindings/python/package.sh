#!/usr/bin/env bash
# Builds the platform wheel of the Python package into OUTDIR:
#
#   bash bindings/python/package.sh OUTDIR [ARCH]
#
# The wheel carries libtickmint.so.1 and the tickmint command for ARCH
# (amd64 by default, or arm64): the files that TICKMINT_BUNDLE_LIBRARY and
# TICKMINT_BUNDLE_COMMAND name, or ones built here to run on glibc 2.17 and
# later (bindings/bundled_library.sh). The package's own build backend
# writes the wheel and tags it from what those files need.
set -euo pipefail
outdir=${1:?usage: package.sh OUTDIR [ARCH]}
arch=${2:-amd64}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/deps.sh"
tickmint_require_packages python3

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/../bundled_library.sh" "$work/libtickmint.so.1" "$arch" "$work/tickmint"
wheel=$(cd "$here" && TICKMINT_BUNDLE_LIBRARY="$work/libtickmint.so.1" \
  TICKMINT_BUNDLE_COMMAND="$work/tickmint" python3 -c '
import sys
sys.path.insert(0, "build_backend")
import tickmint_build
print(tickmint_build.build_wheel(sys.argv[1]))' "$outdir")
echo "$outdir/$wheel"
