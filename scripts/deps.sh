# Sourced by the project's commands: makes sure the Debian packages that a
# command needs are installed. As root with apt-get it installs what is
# missing; otherwise it names the missing packages in one line and stops.

# The packages that building and testing need (libclang-rt-14-dev for
# libFuzzer's FuzzedDataProvider.h, through which the tests replay the fuzz
# corpora).
TICKMINT_BUILD_PACKAGES="cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev uuid-dev
  libcurl4-openssl-dev nlohmann-json3-dev libclang-rt-14-dev"
TICKMINT_TEST_PACKAGES="faketime libfaketime tzdata binutils pkg-config groff-base man-db"
# The Java binding: the JDK and Maven, with the plugins and test libraries of
# Debian's Maven repository (/usr/share/maven-repo), which it builds against
# offline.
TICKMINT_JAVA_PACKAGES="openjdk-17-jdk-headless maven maven-debian-helper libmaven-compiler-plugin-java
  libmaven-resources-plugin-java libmaven-jar-plugin-java libmaven-install-plugin-java libsurefire-java
  junit5 libgoogle-gson-java"
# The aarch64 cross-build and its tests under emulation: the cross compiler,
# qemu-user, and the target's own libraries (":arm64", Debian's arm64 builds,
# installed beside the host's through multiarch): GoogleTest, libcurl,
# libfaketime, and the C and C++ runtimes the programs run on.
TICKMINT_AARCH64_PACKAGES="g++-aarch64-linux-gnu qemu-user libgtest-dev:arm64 libgmock-dev:arm64
  libstdc++6:arm64 libcurl4-openssl-dev:arm64 nlohmann-json3-dev libfaketime:arm64"

tickmint_missing_packages() {
  local missing="" pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $pkg"
    fi
  done
  printf '%s' "${missing# }"
}

# The foreign architectures (the ARCH of "name:ARCH") of the packages named
# that dpkg does not know yet.
tickmint_missing_architectures() {
  local known missing="" pkg arch
  known=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for pkg in "$@"; do
    case "$pkg" in
      *:*) arch=${pkg##*:} ;;
      *) continue ;;
    esac
    case "$known $missing " in
      *" $arch "*) ;;
      *) missing="$missing $arch" ;;
    esac
  done
  printf '%s' "${missing# }"
}

tickmint_require_packages() {
  local missing arches arch
  if ! command -v dpkg-query >/dev/null 2>&1; then
    return 0  # not Debian: the build itself reports what it cannot find
  fi
  missing=$(tickmint_missing_packages "$@")
  [ -z "$missing" ] && return 0
  arches=$(tickmint_missing_architectures $missing)
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "tickmint: installing $missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    for arch in $arches; do
      dpkg --add-architecture "$arch"
    done
    # Wait for another install that holds the package lock, rather than fail.
    apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null &&
      apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing \
        >/dev/null || {
        echo "tickmint: could not install: $missing" >&2
        exit 1
      }
    return 0
  fi
  local how=""
  for arch in $arches; do
    how="${how}sudo dpkg --add-architecture $arch && "
  done
  [ -n "$arches" ] && how="${how}sudo apt-get update && "
  how="${how}sudo apt-get install $missing"
  echo "tickmint: missing packages: $missing (install them with: $how)" >&2
  exit 1
}
