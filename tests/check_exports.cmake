# Fails unless the shared library defines exactly its three C functions as
# dynamic symbols, each under the version node TICKMINT_1.0 as its default
# version, and lists anything else it defines; and unless the library is
# marked never to be unloaded (its generator must live as long as the
# process, whatever dlclose() is called).
#   cmake -DNM=<nm> -DREADELF=<readelf> -DLIBRARY=<libtickmint.so> -P check_exports.cmake
cmake_minimum_required(VERSION 3.18...3.25)
set(version_node TICKMINT_1.0)
set(expected NextId SetOptions SetWorkerId)

function(run_tool output)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE listing RESULT_VARIABLE status
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${errors}")
  endif()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(${output} "${listing}" PARENT_SCOPE)
endfunction()

# Each line is "address type name@@version"; the version node itself is an
# absolute symbol of its own name (which llvm-nm shows with its version too).
run_tool(lines ${NM} -D --defined-only ${LIBRARY})
set(found)
set(unexpected)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* +T +([A-Za-z]+)@@${version_node}$"
     AND CMAKE_MATCH_1 IN_LIST expected)
    list(APPEND found ${CMAKE_MATCH_1})
  elseif(NOT line MATCHES "^[0-9a-fA-F]* +A +${version_node}(@@${version_node})?$")
    list(APPEND unexpected "${line}")
  endif()
endforeach()

list(SORT found)
if(unexpected OR NOT found STREQUAL expected)
  list(JOIN unexpected "\n  " unexpected_text)
  message(FATAL_ERROR "${LIBRARY} must define exactly ${expected}, each as name@@${version_node}.\n"
                      "Found of those: ${found}\nUnexpected:\n  ${unexpected_text}")
endif()

# The library defines the version node, and no other besides its own name.
run_tool(definitions ${READELF} --version-info --wide ${LIBRARY})
set(defined)
foreach(line IN LISTS definitions)
  if(line MATCHES "Rev: 1 +Flags: none +Index: [0-9]+ +Cnt: [0-9]+ +Name: ([^ ]+)")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT defined STREQUAL version_node)
  message(FATAL_ERROR "${LIBRARY} must define the one version node ${version_node}; "
                      "it defines: ${defined}")
endif()
message(STATUS "${LIBRARY} defines exactly: ${found}, version ${version_node}")

run_tool(dynamic ${READELF} -d ${LIBRARY})
if(NOT "${dynamic}" MATCHES "FLAGS_1[^;]*NODELETE")
  message(FATAL_ERROR "${LIBRARY} is not linked with -z nodelete: dlclose() would unload "
                      "the generator")
endif()
message(STATUS "${LIBRARY} is never unloaded (NODELETE)")
