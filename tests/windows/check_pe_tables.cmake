# Checks the tables that Windows loads the deliverables by:
# - tickmint.dll exports exactly NextId, SetOptions and SetWorkerId, by those
#   undecorated names;
# - both import from system DLLs only (the GCC runtime, libstdc++ and
#   winpthreads are linked in), and tickmint.dll does not import
#   GetSystemTimePreciseAsFileTime, which older Windows lack: it looks the
#   call up at run time.
#   cmake -DOBJDUMP=<objdump> -DLIBRARY=<tickmint.dll> -DPROGRAM=<exe> -P check_pe_tables.cmake
cmake_minimum_required(VERSION 3.25)
set(expected_exports NextId SetOptions SetWorkerId)
# Compared without regard to case, as Windows does.
set(system_dlls kernel32.dll msvcrt.dll)

set(failures)
macro(fail)
  string(APPEND failures "\n  " ${ARGN})
endmacro()

function(read_tables file out_listing)
  execute_process(COMMAND ${OBJDUMP} -p ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed: ${errors}")
  endif()
  set(${out_listing} "${listing}" PARENT_SCOPE)
endfunction()

# The imported DLLs and the names imported from them.
macro(check_imports file listing)
  string(REGEX MATCHALL "DLL Name: [^\n]+" dll_lines "${listing}")
  if(NOT dll_lines)
    fail("${file}: no imports found")
  endif()
  foreach(dll_line IN LISTS dll_lines)
    string(REGEX REPLACE "^DLL Name: " "" dll "${dll_line}")
    string(TOLOWER "${dll}" dll_lower)
    if(NOT dll_lower IN_LIST system_dlls)
      fail("${file} imports ${dll}, which is no system DLL")
    endif()
  endforeach()
endmacro()

read_tables(${LIBRARY} library_listing)
check_imports(${LIBRARY} "${library_listing}")
if(library_listing MATCHES "GetSystemTimePreciseAsFileTime")
  fail("${LIBRARY} imports GetSystemTimePreciseAsFileTime")
endif()
if(NOT library_listing MATCHES "\nName[ \t]+[0-9a-fA-F]+ tickmint\\.dll\n")
  fail("${LIBRARY} does not name itself tickmint.dll in its export directory")
endif()

# The name pointer table lists every export by name: "\t[   0] NextId".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([^\n]+\n)*)" name_table
       "${library_listing}")
set(entries "${CMAKE_MATCH_1}")
# Each entry without its bracketed index, which would group a list's items.
string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] ([^\n]*)\n" "\\1;" exports "${entries}")
list(REMOVE_ITEM exports "")
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  fail("${LIBRARY} exports '${exports}', expected exactly '${expected_exports}'")
endif()
# No export by ordinal alone: every exported address has its name.
string(REGEX MATCH "Export Address Table -- Ordinal Base [0-9]+\n([^\n]+\n)*" address_table
       "${library_listing}")
# (Matched without the brackets, which would group the list's items.)
string(REGEX MATCHALL "\\+base" addresses "${address_table}")
list(LENGTH addresses address_count)
if(NOT address_count EQUAL 3)
  fail("${LIBRARY} has ${address_count} exported addresses, expected 3")
endif()

read_tables(${PROGRAM} program_listing)
check_imports(${PROGRAM} "${program_listing}")

if(failures)
  message(FATAL_ERROR "Failed:${failures}\n\n${LIBRARY}:\n${library_listing}")
endif()
message(STATUS "${LIBRARY} exports ${exports}")
