# Fails when a man page in MAN_DIR makes groff or man warn, so that a
# formatting error fails the tests rather than only its reader's screen.
#   cmake -DMAN_DIR=... -P check_man_pages.cmake
find_program(GROFF groff REQUIRED)
find_program(MAN man)

function(expect_silent)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR errors)
    message(FATAL_ERROR "${ARGN}: status ${status}\n${errors}")
  endif()
endfunction()

file(GLOB pages "${MAN_DIR}/*.[0-9]")
if(NOT pages)
  message(FATAL_ERROR "no man pages in ${MAN_DIR}")
endif()
foreach(page IN LISTS pages)
  # A page that only points at another (".so man3/x.3") needs that one here.
  file(STRINGS "${page}" first_line LIMIT_COUNT 1)
  if(first_line MATCHES "^\\.so man[0-9]/(.+)$")
    if(NOT EXISTS "${MAN_DIR}/${CMAKE_MATCH_1}")
      message(FATAL_ERROR "${page} points at ${CMAKE_MATCH_1}, which is not in ${MAN_DIR}")
    endif()
    continue()
  endif()
  expect_silent(${GROFF} -ww -z -t -man "${page}")
  if(MAN)
    expect_silent(${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8
                  ${MAN} --warnings -E UTF-8 -l "${page}")
  endif()
endforeach()
message(STATUS "checked: ${pages}")
