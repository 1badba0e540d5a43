# Installs the build into a scratch prefix; builds tests/consumer against it
# with find_package(tickmint) and again with pkg-config alone, runs both, runs
# the installed command and looks for the man pages.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DVERSION=...
#         [-DTOOLCHAIN_FILE=... -DEMULATOR=...] -P check_installed_package.cmake
# A cross build gives its toolchain file, for the consumer's build, and the
# emulator that runs the target's programs here.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
set(toolchain)
if(TOOLCHAIN_FILE)
  set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer" -B "${WORK_DIR}/build"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release ${toolchain})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
file(GLOB libdirs "${prefix}/lib*")
list(JOIN libdirs ":" library_path)
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${library_path}" ${EMULATOR} "${WORK_DIR}/build/consumer")

# pkg-config alone: `cc main.c $(pkg-config --cflags --libs tickmint)`.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB_RECURSE pc_files "${prefix}/*/pkgconfig/tickmint.pc")
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed tickmint.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(pkg_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} PKG_CONFIG_LIBDIR=${pc_dir})
execute_process(COMMAND ${pkg_env} ${PKG_CONFIG} --cflags --libs tickmint
                OUTPUT_VARIABLE flags RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${pkg_env} ${PKG_CONFIG} --modversion tickmint
                OUTPUT_VARIABLE pc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config: status ${status}, version '${pc_version}', not ${VERSION}")
endif()
# The flags point into the prefix the install was given.
if(NOT flags MATCHES "-I${prefix}/include" OR NOT flags MATCHES "-L${prefix}/lib")
  message(FATAL_ERROR "pkg-config flags do not point into ${prefix}: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 "${SOURCE_DIR}/tests/consumer/main.c" -o "${WORK_DIR}/pc_consumer"
    ${flags})
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${library_path}" ${EMULATOR} "${WORK_DIR}/pc_consumer")

# The installed command finds the installed library by itself.
execute_process(COMMAND ${EMULATOR} "${prefix}/bin/tickmint" decode 4096005 OUTPUT_VARIABLE decoded
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT decoded MATCHES "^id=4096005 tick=1000 ")
  message(FATAL_ERROR "installed tickmint decode: status ${status}, output ${decoded}")
endif()
foreach(page man1/tickmint.1 man3/tickmint.3 man3/NextId.3 man3/SetOptions.3 man3/SetWorkerId.3)
  if(NOT EXISTS "${prefix}/share/man/${page}")
    message(FATAL_ERROR "not installed: share/man/${page}")
  endif()
endforeach()
