# Builds tests/vendored, which pulls the tree in by MODE (add_subdirectory or
# FetchContent) and names no build type, where find_package finds neither
# GoogleTest nor Google Benchmark; runs its program, installs it, and fails
# if tickmint built or installed anything but the library, if the library was
# not compiled with the Release flags, or if the installed program does not
# start from the prefix.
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
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
run(${CMAKE_COMMAND} --build "${build}")

# The command line that compiled a source file whose path ends in `suffix`.
function(compile_command variable suffix)
  if(CMAKE_VERSION VERSION_LESS 3.19)
    # No string(JSON) before CMake 3.19: CMake writes each entry's "command"
    # on a line of its own before its "file".
    file(STRINGS "${build}/compile_commands.json" lines REGEX "^  \"(command|file)\": ")
    foreach(line IN LISTS lines)
      if(line MATCHES "^  \"command\": \"(.*)\",?$")
        set(command "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^  \"file\": \"(.*${suffix})\",?$")
        set(${variable} " ${command} " PARENT_SCOPE)
        return()
      endif()
    endforeach()
    message(FATAL_ERROR "nothing compiled ${suffix}")
  endif()
  file(READ "${build}/compile_commands.json" commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON file GET "${commands}" ${index} file)
    if(file MATCHES "${suffix}$")
      string(JSON command GET "${commands}" ${index} command)
      set(${variable} " ${command} " PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "nothing compiled ${suffix}")
endfunction()

# The library is compiled with the flags of a Release build; the parent's
# own program with none of them, as the parent chose.
file(STRINGS "${build}/CMakeCache.txt" release_flags REGEX "^CMAKE_CXX_FLAGS_RELEASE:")
string(REGEX REPLACE "^[^=]*=" "" release_flags "${release_flags}")
separate_arguments(release_flags NATIVE_COMMAND "${release_flags}")
compile_command(library_command "/src/tickmint.cc")
compile_command(parent_command "/consumer/main.c")
foreach(flag IN LISTS release_flags)
  if(NOT library_command MATCHES " ${flag} ")
    message(FATAL_ERROR "the library was compiled without ${flag}:${library_command}")
  endif()
endforeach()
if(parent_command MATCHES " -O[0-9s]? ")
  message(FATAL_ERROR "the parent's program was compiled with tickmint's flags:${parent_command}")
endif()
run(${EMULATOR} "${build}/vendoring_app")

# Nothing of tickmint's but the library was built...
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${build}/*idgen_bench*" "${build}/*/tickmint"
     "${build}/*_test")
if(programs)
  message(FATAL_ERROR "a vendored build built more than the library: ${programs}")
endif()
# ...and the parent's install takes the library along and nothing else of
# tickmint's; the installed program finds it through its run path.
run(${CMAKE_COMMAND} --install "${build}" --prefix "${prefix}")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
set(expected bin/vendoring_app)
foreach(file IN LISTS installed)
  if(file MATCHES "^(.*/)?libtickmint\\.so\\.1(\\.0\\.0)?$")
    list(APPEND expected "${file}")
  endif()
endforeach()
list(SORT expected)
list(LENGTH expected expected_count)
if(NOT installed STREQUAL expected OR NOT expected_count EQUAL 3)
  message(FATAL_ERROR "the parent's install put in place: ${installed}; expected its program, "
                      "libtickmint.so.1 and libtickmint.so.1.0.0 alone")
endif()
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${EMULATOR} "${prefix}/bin/vendoring_app")
