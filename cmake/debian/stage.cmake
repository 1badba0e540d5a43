# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of each
# package, before the .deb files are made. It does what Debian's packaging
# helpers would: every package gets /usr/share/doc/PACKAGE/copyright and
# changelog.Debian.gz; the upstream changelog becomes changelog.gz; man
# pages are compressed, and a page that only includes another (".so") is
# made a link to it; docs above 4 KiB are compressed; programs and the
# library lose their symbol tables and the compiler's .comment and .note
# sections. Compression is
# gzip -9n, so the packages do not change with the time of the build.

cmake_policy(VERSION 3.25)
find_program(TICKMINT_GZIP gzip REQUIRED)
if(CPACK_TICKMINT_STRIP)
  set(TICKMINT_STRIP "${CPACK_TICKMINT_STRIP}")
else()
  find_program(TICKMINT_STRIP strip REQUIRED)
endif()

function(tickmint_gzip file)
  execute_process(COMMAND ${TICKMINT_GZIP} -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# The copyright file in Debian's machine-readable format, from LICENSE.
function(tickmint_write_copyright file)
  file(STRINGS "${CPACK_TICKMINT_SOURCE_DIR}/LICENSE" lines ENCODING UTF-8)
  set(text "")
  set(notice "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Copyright \\(c\\) (.*)$")
      set(notice "${CMAKE_MATCH_1}")
    elseif(notice AND NOT line STREQUAL "MIT License")
      if(line STREQUAL "")
        string(APPEND text " .\n")
      else()
        string(APPEND text " ${line}\n")
      endif()
    endif()
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" text "${text}")
  file(WRITE "${file}"
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: tickmint\n\n"
       "Files: *\n"
       "Copyright: ${notice}\n"
       "License: Expat\n${text}")
endfunction()

# changelog.Debian.gz: one entry for this version. Its date is the
# SOURCE_DATE_EPOCH that scripts/package.sh sets from the last commit, which
# string(TIMESTAMP) honours.
function(tickmint_write_debian_changelog file package_version)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE "${file}"
       "tickmint (${package_version}) unstable; urgency=medium\n\n"
       "  * tickmint ${CPACK_PACKAGE_VERSION}, packaged from its source tree with\n"
       "    scripts/package.sh.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  tickmint_gzip("${file}")
endfunction()

function(tickmint_compress_man_pages root)
  file(GLOB pages "${root}/${CPACK_TICKMINT_MANDIR}/man*/*")
  foreach(page IN LISTS pages)
    if(IS_SYMLINK "${page}" OR page MATCHES "\\.gz$")
      continue()
    endif()
    file(STRINGS "${page}" first_line LIMIT_COUNT 1)
    if(first_line MATCHES "^\\.so man[0-9]+/(.+)$")
      get_filename_component(name "${page}" NAME)
      file(REMOVE "${page}")
      file(CREATE_LINK "${CMAKE_MATCH_1}.gz" "${page}.gz" SYMBOLIC)
    else()
      tickmint_gzip("${page}")
    endif()
  endforeach()
endfunction()

# As Debian's dh_strip does: a shared library keeps what linking needs.
function(tickmint_strip root)
  file(GLOB programs "${root}/bin/*")
  file(GLOB_RECURSE libraries "${root}/lib/*.so.*")
  foreach(file IN LISTS programs libraries)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    set(how --strip-all)
    if(file IN_LIST libraries)
      set(how --strip-unneeded)
    endif()
    execute_process(COMMAND ${TICKMINT_STRIP} ${how} --remove-section=.comment
                            --remove-section=.note "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "strip ${file} failed")
    endif()
  endforeach()
endfunction()

function(tickmint_stage_package root package)
  tickmint_strip("${root}")
  set(docdir "${root}/share/doc/${package}")
  file(MAKE_DIRECTORY "${docdir}")
  if(EXISTS "${docdir}/CHANGELOG.md")
    file(RENAME "${docdir}/CHANGELOG.md" "${docdir}/changelog")
  endif()
  file(GLOB docs "${docdir}/*")
  foreach(doc IN LISTS docs)
    file(SIZE "${doc}" size)
    if(doc MATCHES "/changelog$" OR size GREATER 4096)
      tickmint_gzip("${doc}")
    endif()
  endforeach()
  tickmint_write_copyright("${docdir}/copyright")
  tickmint_write_debian_changelog("${docdir}/changelog.Debian"
                                  "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  tickmint_compress_man_pages("${root}")
endfunction()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT package OR NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "no staged files of ${component} (${package}) in ${root}")
  endif()
  tickmint_stage_package("${root}" "${package}")
endforeach()
