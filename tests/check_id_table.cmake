# Fails unless the ids that the library draws now, on the fixed fake clock,
# are still the ids of the committed table, fields and all: a change of the
# library that changes its ids shows here, and the table is rewritten on
# purpose (cmake --build <dir> --target id_table), never by accident.
#   cmake -DGENERATOR=<make_id_table> -DTABLE=<id_table.json> -DOUTPUT=<file>
#         -DLIBFAKETIME=<libfaketime.so.1> -DCLOCK_FILE=<file>
#         [-DPRELOAD=<variable=value> -DEMULATOR=<emulator>] -P check_id_table.cmake
# PRELOAD is the variable that preloads LIBFAKETIME (LD_PRELOAD=LIBFAKETIME
# unless given); a cross build gives the emulator that runs GENERATOR here.
cmake_minimum_required(VERSION 3.18...3.25)
if(LIBFAKETIME STREQUAL "")
  message(FATAL_ERROR "libfaketime.so.1 was not found when configuring; install libfaketime")
endif()
if(NOT PRELOAD)
  set(PRELOAD "LD_PRELOAD=${LIBFAKETIME}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "${PRELOAD}" FAKETIME_NO_CACHE=1 FAKETIME_FMT=%s
          "FAKETIME_TIMESTAMP_FILE=${CLOCK_FILE}" ${EMULATOR} ${GENERATOR} ${OUTPUT}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed (${status}): ${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${TABLE} ${OUTPUT} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the library now draws other ids than ${TABLE} holds (see ${OUTPUT}); "
                      "if that is meant, rewrite the table with the build target id_table "
                      "and test every decoder against it")
endif()
