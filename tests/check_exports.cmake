# Fails unless the shared library defines exactly its three C functions as
# dynamic symbols, and lists anything else it defines; and, when READELF is
# given, unless the library is marked never to be unloaded (its generator
# must live as long as the process, whatever dlclose() is called).
#   cmake -DNM=<nm> -DLIBRARY=<libtickmint.so> [-DREADELF=<readelf>] -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
set(expected NextId SetOptions SetWorkerId)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

# Each line is "address type name"; the name may carry a version suffix.
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(found)
set(unexpected)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  if(name IN_LIST expected)
    list(APPEND found ${name})
  else()
    list(APPEND unexpected "${line}")
  endif()
endforeach()

list(SORT found)
if(unexpected OR NOT found STREQUAL expected)
  list(JOIN unexpected "\n  " unexpected_text)
  message(FATAL_ERROR "${LIBRARY} must define exactly ${expected}.\n"
                      "Found of those: ${found}\nUnexpected:\n  ${unexpected_text}")
endif()
message(STATUS "${LIBRARY} defines exactly: ${found}")

if(READELF)
  execute_process(COMMAND ${READELF} -d ${LIBRARY}
                  OUTPUT_VARIABLE dynamic RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${LIBRARY}: ${errors}")
  endif()
  if(NOT dynamic MATCHES "FLAGS_1[^\n]*NODELETE")
    message(FATAL_ERROR "${LIBRARY} is not linked with -z nodelete: dlclose() would unload "
                        "the generator")
  endif()
  message(STATUS "${LIBRARY} is never unloaded (NODELETE)")
endif()
