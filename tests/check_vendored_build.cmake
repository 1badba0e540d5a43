# Builds tests/vendored, which pulls the tree in by MODE (add_subdirectory or
# FetchContent), where find_package finds neither GoogleTest nor Google
# Benchmark; runs its program, installs it, and fails if tickmint built or
# installed anything but the library.
#   cmake -DMODE=... -DSOURCE_DIR=... -DWORK_DIR=... [-DC_COMPILER=... -DCXX_COMPILER=...]
#         [-DTOOLCHAIN_FILE=... -DEMULATOR=...] -P check_vendored_build.cmake
# A cross build gives its toolchain file and the emulator that runs the
# target's programs here.
file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

set(compilers)
if(C_COMPILER)
  list(APPEND compilers -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(TOOLCHAIN_FILE)
  list(APPEND compilers "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/vendored" -B "${build}" ${compilers}
    -DTICKMINT_VENDOR_MODE=${MODE} -DTICKMINT_SOURCE_DIR=${SOURCE_DIR}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
run(${CMAKE_COMMAND} --build "${build}")
run(${EMULATOR} "${build}/vendoring_app")

# Nothing of tickmint's but the library was built...
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${build}/*idgen_bench*" "${build}/*/tickmint"
     "${build}/*_test")
if(programs)
  message(FATAL_ERROR "a vendored build built more than the library: ${programs}")
endif()
# ...and the parent's install takes the library along, no program of tickmint's.
run(${CMAKE_COMMAND} --install "${build}" --prefix "${prefix}")
file(GLOB installed_programs RELATIVE "${prefix}/bin" "${prefix}/bin/*")
if(NOT installed_programs STREQUAL "vendoring_app")
  message(FATAL_ERROR "the parent's install put these programs in bin: ${installed_programs}")
endif()
file(GLOB_RECURSE libraries "${prefix}/*/libtickmint.so.1")
if(NOT libraries)
  message(FATAL_ERROR "the parent's install did not install libtickmint.so.1")
endif()
