# velmorvault_manpage(SOURCE): the manual page docs/NAME.SECTION.scd, made
# with scdoc and compressed with gzip -9n (no name or time in the header, so
# every build gives the same bytes) as part of the build, installed under
# <mandir>/manSECTION, and, with the tests, checked for groff's warnings.
find_program(VELMORVAULT_SCDOC scdoc REQUIRED)
function(velmorvault_manpage source)
  get_filename_component(page ${source} NAME_WLE)       # velmorvault.7
  get_filename_component(section ${page} LAST_EXT)      # .7
  string(SUBSTRING ${section} 1 -1 section)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND /bin/sh -c "set -e; \"$1\" <\"$2\" >\"$3.tmp\"; gzip -9n <\"$3.tmp\" >\"$3\"; rm -f \"$3.tmp\""
            sh ${VELMORVAULT_SCDOC} ${source} ${output}
    DEPENDS ${source}
    COMMENT "Manual page ${page}"
    VERBATIM)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man)
  add_custom_target(man-${page} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  if(VELMORVAULT_TESTS)
    add_test(NAME man.${page}
      COMMAND ${CMAKE_COMMAND} -DPAGE=${output} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/man-warnings.cmake)
    set_tests_properties(man.${page} PROPERTIES LABELS docs)
  endif()
endfunction()
