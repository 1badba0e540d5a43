# Run by CPack (CPACK_POST_BUILD_SCRIPTS) on the .deb files it has made.
# CPack gives a package with a shared library in /usr/lib maintainer scripts
# that call ldconfig; the library's package has an ldconfig trigger instead
# (cmake/debian/libtickmint1.triggers), as Debian wants, so those scripts
# are taken out again.
cmake_policy(VERSION 3.25)
find_program(TICKMINT_DPKG_DEB dpkg-deb REQUIRED)

function(tickmint_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${errors}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/unpacked")
  file(REMOVE_RECURSE "${tree}")
  tickmint_run(${TICKMINT_DPKG_DEB} --raw-extract "${package}" "${tree}")
  if(NOT EXISTS "${tree}/DEBIAN/triggers")
    continue()
  endif()
  set(changed OFF)
  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(READ "${tree}/DEBIAN/${script}" text)
      if(text MATCHES "ldconfig")
        file(REMOVE "${tree}/DEBIAN/${script}")
        set(changed ON)
      endif()
    endif()
  endforeach()
  if(changed)
    tickmint_run(${TICKMINT_DPKG_DEB} --root-owner-group -Zxz --build "${tree}" "${package}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
