# Runs idgen_bench.exe for a few seconds and checks its standard output byte
# for byte: the first identifier, then one line per batch, each line ended by
# "\n" alone. Run with TZ=IST-5:30, so the first identifier's tick is on the
# local clock, 5 h 30 min ahead of UTC.
#   cmake [-DEMULATOR=<wine>] -DPROGRAM=<idgen_bench.exe> -P check_bench_output.cmake
cmake_minimum_required(VERSION 3.25)
set(base_time_ms 1582136402000)
set(zone_offset_s 19800)
set(run_s 5)

string(TIMESTAMP start_s "%s" UTC)
# Into files: a captured variable would lose the "\r" of every "\r\n".
set(out_file ${CMAKE_CURRENT_BINARY_DIR}/idgen_bench.out)
set(err_file ${CMAKE_CURRENT_BINARY_DIR}/idgen_bench.err)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} TIMEOUT ${run_s}
                OUTPUT_FILE ${out_file} ERROR_FILE ${err_file} RESULT_VARIABLE status)
string(TIMESTAMP end_s "%s" UTC)
file(READ ${out_file} out)
file(READ ${out_file} out_hex HEX)
file(READ ${err_file} err)

set(failures)
macro(fail)
  string(APPEND failures "\n  " ${ARGN})
endmacro()

if(NOT status MATCHES "timeout")
  fail("the program ended by itself (${status}) instead of running until stopped")
endif()
if(NOT err STREQUAL "")
  fail("standard error was not empty: ${err}")
endif()
# A byte 0x0D at a byte boundary of the hex dump.
if(out_hex MATCHES "^(..)*0d")
  fail("standard output holds a carriage return")
endif()
if(NOT out MATCHES "\n$")
  fail("standard output does not end with a whole line")
endif()

string(REGEX REPLACE "\n$" "" body "${out}")
string(REPLACE "\n" ";" lines "${body}")
list(LENGTH lines line_count)
list(POP_FRONT lines first)

# The first identifier: its tick on the local clock, worker id 1 and
# sequence 0 in the low 12 bits (1 << 6).
if(NOT first MATCHES "^[1-9][0-9]*$")
  fail("the first line is not an identifier: '${first}'")
else()
  math(EXPR low "${first} & 4095")
  math(EXPR utc_s "((${first} >> 12) + ${base_time_ms}) / 1000 - ${zone_offset_s}")
  if(NOT low EQUAL 64)
    fail("the first identifier ${first} has low 12 bits ${low}, not 64")
  endif()
  math(EXPR earliest "${start_s} - 1")
  math(EXPR latest "${end_s} + 1")
  if(utc_s LESS earliest OR utc_s GREATER latest)
    fail("the first identifier's tick is UTC second ${utc_s}, outside ${start_s}..${end_s}")
  endif()
endif()

# The batch lines: "漂移，总共：50000，", the elapsed milliseconds, " ms".
if(line_count LESS 3)
  fail("only ${line_count} lines in ${run_s} s, expected the first identifier and 2 batches")
endif()
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^漂移，总共：50000，(0|[1-9][0-9]*) ms$")
    fail("not a batch line: '${line}'")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "idgen_bench output:\n${out}\nFailed:${failures}")
endif()
message(STATUS "idgen_bench gave ${line_count} lines:\n${out}")
