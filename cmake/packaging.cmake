# Debian packages made by CPack's DEB generator, one per install component:
#
#   libtickmint1     tickmint_runtime      the shared library
#   libtickmint-dev  tickmint_development  header, .so link, pkg-config file,
#                                          CMake package, tickmint(3)
#   tickmint         tickmint_tools        the command, idgen_bench, their man
#                                          pages, bash completion, the docs
#
# scripts/package.sh configures a build for them (prefix /usr, so that the
# library directory is Debian's multiarch one, no run path, Debian's build
# flags) and runs `cpack -G DEB`. Versions come from project(VERSION), the
# dependencies on other packages from dpkg-shlibdeps. What Debian wants
# beyond the install rules (copyright and changelogs in every package,
# compressed man pages and docs) is added to the staged files by
# cmake/debian/stage.cmake, so a plain `cmake --install` is left unchanged.

# A packager who publishes the packages sets a reachable address of theirs.
set(TICKMINT_DEB_MAINTAINER "tickmint maintainers <maintainers@tickmint.invalid>"
    CACHE STRING "Maintainer field of the Debian packages and their changelogs")
set(TICKMINT_DEB_RELEASE "1" CACHE STRING "Debian revision of the packages")
set(TICKMINT_DEB_ARCHITECTURE "" CACHE STRING
    "Architecture field of the Debian packages (empty: dpkg --print-architecture)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tickmint)
set(CPACK_PACKAGE_VENDOR "The tickmint authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TICKMINT_DEB_MAINTAINER}")
# Each package's description below starts with its own synopsis line. CPack
# puts any summary but its default one in front of them, hence the default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The staging tree is packaged as it is below the prefix the build was
# configured with, which for Debian is /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/stage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish.cmake)
# For the staging script: where the files it adds come from.
set(CPACK_TICKMINT_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_TICKMINT_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_TICKMINT_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_TICKMINT_STRIP ${CMAKE_STRIP})  # the target's, also when cross-building

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tickmint_runtime tickmint_development)
if(TICKMINT_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tickmint_tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TICKMINT_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(TICKMINT_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TICKMINT_DEB_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the library that the command links in the build
# tree; that the command needs the package libtickmint1 comes from the
# component dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(tickmint_deb_version "${PROJECT_VERSION}-${TICKMINT_DEB_RELEASE}")

set(CPACK_DEBIAN_TICKMINT_RUNTIME_PACKAGE_NAME libtickmint1)
set(CPACK_DEBIAN_TICKMINT_RUNTIME_PACKAGE_SECTION libs)
# The shlibs and symbols files tell packages built against the library
# which libtickmint1 they need; the ldconfig trigger refreshes the loader's
# cache when the library comes or goes.
set(CPACK_DEBIAN_TICKMINT_RUNTIME_PACKAGE_CONTROL_EXTRA)
foreach(control_file shlibs symbols triggers)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/libtickmint1.${control_file}
                 ${PROJECT_BINARY_DIR}/debian/libtickmint1/${control_file} COPYONLY)
  list(APPEND CPACK_DEBIAN_TICKMINT_RUNTIME_PACKAGE_CONTROL_EXTRA
       ${PROJECT_BINARY_DIR}/debian/libtickmint1/${control_file})
endforeach()
set(CPACK_COMPONENT_TICKMINT_RUNTIME_DESCRIPTION
    "unique, time-ordered 64-bit ids (shared library)
tickmint hands out unique, time-ordered 64-bit integer ids: milliseconds
since 2020-02-19, a worker id and a sequence value. Processes that share a
layout and differ in worker id never issue the same id.
.
This package holds the shared library libtickmint.so.1, with the C
functions NextId, SetWorkerId and SetOptions.")

set(CPACK_DEBIAN_TICKMINT_DEVELOPMENT_PACKAGE_NAME libtickmint-dev)
set(CPACK_DEBIAN_TICKMINT_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TICKMINT_DEVELOPMENT_PACKAGE_DEPENDS "libtickmint1 (= ${tickmint_deb_version})")
set(CPACK_COMPONENT_TICKMINT_DEVELOPMENT_DESCRIPTION
    "unique, time-ordered 64-bit ids (development files)
tickmint hands out unique, time-ordered 64-bit integer ids: milliseconds
since 2020-02-19, a worker id and a sequence value.
.
This package holds what building against libtickmint needs: the header
tickmint.h with its decoding helpers, the link libtickmint.so, the
pkg-config file tickmint.pc, the CMake package (find_package(tickmint 1))
and the man page tickmint(3).")

set(CPACK_DEBIAN_TICKMINT_TOOLS_PACKAGE_NAME tickmint)
set(CPACK_DEBIAN_TICKMINT_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TICKMINT_TOOLS_DEPENDS tickmint_runtime)
set(CPACK_COMPONENT_TICKMINT_TOOLS_DESCRIPTION
    "unique, time-ordered 64-bit ids (command-line tools)
tickmint hands out unique, time-ordered 64-bit integer ids: milliseconds
since 2020-02-19, a worker id and a sequence value.
.
This package holds the command tickmint, which draws ids through the
library (tickmint next), decodes them (tickmint decode) and runs a service
under a worker id leased from etcd (tickmint lease); the benchmark program
idgen_bench; their man pages, bash completion and the user's guide.")

include(CPack)
