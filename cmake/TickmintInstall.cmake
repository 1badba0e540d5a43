# What `cmake --install` puts in place for the library: the shared library
# (runtime component) and, for building against it (development component),
# the header, the CMake package and the pkg-config files. Man pages go with
# the component they describe.

install(TARGETS tickmint EXPORT tickmintTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tickmint_runtime
          NAMELINK_COMPONENT tickmint_development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tickmint_runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tickmint_development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT tickmint_development)

# find_package(tickmint 1): the target tickmint::tickmint, and any 1.x.
set(tickmint_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tickmint)
install(EXPORT tickmintTargets NAMESPACE tickmint:: DESTINATION ${tickmint_cmake_dir}
        COMPONENT tickmint_development)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tickmintConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
file(WRITE ${PROJECT_BINARY_DIR}/tickmintConfig.cmake
  "include(\${CMAKE_CURRENT_LIST_DIR}/tickmintTargets.cmake)\n")
install(FILES ${PROJECT_BINARY_DIR}/tickmintConfig.cmake
              ${PROJECT_BINARY_DIR}/tickmintConfigVersion.cmake
  DESTINATION ${tickmint_cmake_dir} COMPONENT tickmint_development)

# pkg-config. The prefix is the one the install runs with, so that
# `cmake --install BUILD --prefix DIR` gives a file that points into DIR.
# A relative install dir lies below ${prefix}; an absolute one is kept.
function(tickmint_pc_dir variable dir)
  if(IS_ABSOLUTE "${dir}")
    set(${variable} "${dir}" PARENT_SCOPE)
  else()
    set(${variable} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
tickmint_pc_dir(tickmint_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
tickmint_pc_dir(tickmint_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
# Two steps: the build fills in what it knows and keeps the prefix's
# placeholder, which the install fills in. tickmint-rpath.pc adds the
# library's directory as a run path to tickmint.pc's flags, for programs
# that must start without LD_LIBRARY_PATH wherever the prefix is (the Go
# binding links through it).
set(tickmint_pc_prefix "@tickmint_pc_prefix@")
foreach(pc_name tickmint tickmint-rpath)
  set(template ${PROJECT_BINARY_DIR}/${pc_name}.pc.in)
  set(pc_file ${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/${pc_name}.pc.in ${template} @ONLY)
  install(CODE "
    set(tickmint_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${template}\" \"${pc_file}\" @ONLY)
  " COMPONENT tickmint_development)
  install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT tickmint_development)
endforeach()

# tickmint(3) for the C interface, and one page per function that sends
# `man NextId` there.
install(FILES ${PROJECT_SOURCE_DIR}/man/tickmint.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT tickmint_development)
foreach(function SetOptions SetWorkerId NextId)
  install(FILES ${PROJECT_SOURCE_DIR}/man/${function}.3
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT tickmint_development)
endforeach()
