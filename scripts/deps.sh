# Sourced by the project's commands: makes sure the Debian packages that a
# command needs are installed. As root with apt-get it installs what is
# missing; otherwise it names the missing packages in one line and stops.

# The packages that building and testing need.
TICKMINT_BUILD_PACKAGES="cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev uuid-dev
  libcurl4-openssl-dev nlohmann-json3-dev"
TICKMINT_TEST_PACKAGES="faketime libfaketime tzdata binutils pkg-config groff-base man-db"

tickmint_missing_packages() {
  local missing="" pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $pkg"
    fi
  done
  printf '%s' "${missing# }"
}

tickmint_require_packages() {
  local missing
  if ! command -v dpkg-query >/dev/null 2>&1; then
    return 0  # not Debian: the build itself reports what it cannot find
  fi
  missing=$(tickmint_missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "tickmint: installing $missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    # Wait for another install that holds the package lock, rather than fail.
    apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null &&
      apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing \
        >/dev/null || {
        echo "tickmint: could not install: $missing" >&2
        exit 1
      }
    return 0
  fi
  echo "tickmint: missing packages: $missing (install them with: sudo apt-get install $missing)" >&2
  exit 1
}
