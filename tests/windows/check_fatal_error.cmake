# Runs a Windows program that ends with a fatal error and checks that path:
# nothing on standard output; on standard error "fatal error: MESSAGE", then
# "backtrace:" and frames, the first of them in the program itself and one
# of them in FUNCTION; every line ended by "\n" alone; exit status 1.
#   cmake [-DEMULATOR=<wine>] [-DENVIRONMENT=<NAME=VALUE;...>] -DPROGRAM=<exe>
#         -DMESSAGE=<text> -DFUNCTION=<name> -P check_fatal_error.cmake
# ENVIRONMENT is set for the program only (such as a preloaded fake clock).
cmake_minimum_required(VERSION 3.25)
get_filename_component(program_name ${PROGRAM} NAME)
# Into files: a captured variable would lose the "\r" of every "\r\n".
set(out_file ${CMAKE_CURRENT_BINARY_DIR}/${program_name}.out)
set(err_file ${CMAKE_CURRENT_BINARY_DIR}/${program_name}.err)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENVIRONMENT} ${EMULATOR} ${PROGRAM} TIMEOUT 30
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
string(FIND "${err}" "fatal error: ${MESSAGE}\nbacktrace:\n  #0 " report_at)
if(NOT report_at EQUAL 0)
  fail("standard error does not begin with the report line and the backtrace")
endif()
string(REPLACE "." "\\." module "${program_name}")
if(NOT err MATCHES "\nbacktrace:\n  #0 [^\n]* \\(${module}\\+0x[0-9a-f]+\\)\n")
  fail("the first frame does not lie in ${program_name}")
endif()
# Under Wine, whose dbghelp reads the program's DWARF, the frames are named;
# Windows' own dbghelp reads no DWARF, and addresses have to do.
if(EMULATOR AND NOT err MATCHES "\n  #[0-9]+ ${FUNCTION}\\+0x[0-9a-f]+ \\(${module}\\+")
  fail("no frame names ${FUNCTION}")
endif()

if(failures)
  message(FATAL_ERROR "standard error:\n${err}\nFailed:${failures}")
endif()
message(STATUS "standard error:\n${err}")
