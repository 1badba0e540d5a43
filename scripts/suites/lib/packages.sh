# Sourced by the suites that check the packages of scripts/package.sh (the
# aarch64, docs and packages suites), which would otherwise each build them:
#
#   packages_out ARCH...    builds the packages of ARCH... once for the tree
#                           as it is and prints the OUTDIR that holds them
#
# The build is kept in build/suite-packages/TREE-ARCH..., TREE being the hash
# of the tree with any uncommitted changes to tracked files: any change to
# the tree, its packaging included, makes a build of its own, and the one
# before is removed. A build that was cut short is never used.
packages_out() {
  local stash tree key dir
  stash=$(git stash create)
  tree=$(git rev-parse "${stash:-HEAD}^{tree}")
  key="$tree-$(IFS=-; echo "$*")"
  dir="$PWD/build/suite-packages/$key"
  if [ ! -f "$dir/.complete" ]; then
    mkdir -p build/suite-packages
    find build/suite-packages -mindepth 1 -maxdepth 1 ! -name "$key" -exec rm -rf {} + >&2
    rm -rf "$dir"
    echo "== scripts/package.sh $dir $*" >&2
    bash scripts/package.sh "$dir" "$@" >&2
    touch "$dir/.complete"
  fi
  echo "$dir"
}
