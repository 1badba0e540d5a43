# Sourced by each binding's bench.sh, with that script's arguments: takes
# BUILD_DIR off them into $build, makes $work (removed at exit) and builds
# there libcost_per_call.so ($cost_per_call_lib), the C loop that each
# binding's call is timed beside, linked to BUILD_DIR's library. ROUNDS and
# CALLS stay in "$@".
build=$(cd "${1:?usage: bench.sh BUILD_DIR [ROUNDS [CALLS]]}" && pwd)
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cost_per_call_lib="$work/libcost_per_call.so"
cost_per_call_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cc -O2 -shared -fPIC -I"$cost_per_call_here/../../include" "$cost_per_call_here/cost_per_call.c" \
  -o "$cost_per_call_lib" -L"$build" -ltickmint -Wl,-rpath,"$build"
