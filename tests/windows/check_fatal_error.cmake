# Runs fatal_error_probe.exe and checks the fatal-error path: nothing on
# standard output; on standard error the report line, "backtrace:" and frames
# of which the first is the probe's caller of fatal_error; every
# line ended by "\n" alone; exit status 1.
#   cmake [-DEMULATOR=<wine>] -DPROGRAM=<fatal_error_probe.exe> -P check_fatal_error.cmake
cmake_minimum_required(VERSION 3.25)
# Into files: a captured variable would lose the "\r" of every "\r\n".
set(out_file ${CMAKE_CURRENT_BINARY_DIR}/fatal_error_probe.out)
set(err_file ${CMAKE_CURRENT_BINARY_DIR}/fatal_error_probe.err)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} TIMEOUT 30
                OUTPUT_FILE ${out_file} ERROR_FILE ${err_file} RESULT_VARIABLE status)
file(READ ${out_file} out)
file(READ ${err_file} err)
file(READ ${err_file} err_hex HEX)

set(failures)
macro(fail)
  string(APPEND failures "\n  " ${ARGN})
endmacro()

if(NOT status EQUAL 1)
  fail("exit status ${status}, expected 1")
endif()
if(NOT out STREQUAL "")
  fail("standard output was not empty: ${out}")
endif()
# A byte 0x0D at a byte boundary of the hex dump.
if(err_hex MATCHES "^(..)*0d")
  fail("standard error holds a carriage return")
endif()
# Under Wine, whose dbghelp reads the program's DWARF, the frame is named;
# Windows' own dbghelp reads no DWARF, and the address has to do.
if(EMULATOR)
  set(first_frame "fail_in_probe\\+0x[0-9a-f]+")
else()
  set(first_frame "(fail_in_probe\\+0x[0-9a-f]+|0x[0-9a-f]+)")
endif()
if(NOT err MATCHES "^fatal error: probe failure\nbacktrace:\n  #0 ${first_frame} \\(fatal_error_probe\\.exe\\+0x[0-9a-f]+\\)\n")
  fail("no report line followed by a first frame in the caller of fatal_error")
endif()
if(NOT err MATCHES "\n  #1 [^\n]+\n")
  fail("the backtrace ends after one frame")
endif()

if(failures)
  message(FATAL_ERROR "standard error:\n${err}\nFailed:${failures}")
endif()
message(STATUS "standard error:\n${err}")
