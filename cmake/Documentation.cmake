# Manual pages and the files installed under share/doc: the pages are filled in with the
# project version and a date, then compressed as Debian wants them (gzip -9n: no name, no
# time stamp, so the same sources give the same bytes). The date honours SOURCE_DATE_EPOCH.
set(KELVANE_PACKAGE_NAME kelvane-explore-tamrel)
set(KELVANE_DOC_DIR share/doc/${KELVANE_PACKAGE_NAME})
string(TIMESTAMP KELVANE_MAN_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP KELVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(KELVANE_GZIP gzip REQUIRED)

# Compresses `source` into `${PROJECT_BINARY_DIR}/<dir>/<name>.gz` at build time and installs
# it into `destination`.
function(kelvane_install_gzipped source dir name destination)
  set(output ${PROJECT_BINARY_DIR}/${dir}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${KELVANE_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "${dir}_${name}" target_name)
  add_custom_target(kelvane_gz_${target_name} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${destination})
endfunction()

# The manual page of `program`, from man/<program>.1.in.
function(kelvane_man_page program)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in ${page} @ONLY)
  kelvane_install_gzipped(${page} man ${program}.1 share/man/man1)
endfunction()

# The server's page is built only with the server, and the tool's page refers to it only then.
# Deferred to the end of the top-level directory, so the server's target may be defined anywhere.
function(kelvane_man_pages)
  if(TARGET kelvane-explore-tamrel-mcp)
    set(KELVANE_MAN_SEE_ALSO ".SH SEE ALSO\n.BR kelvane\\-explore\\-tamrel\\-mcp (1)")
    kelvane_man_page(kelvane-explore-tamrel-mcp)
  else()
    set(KELVANE_MAN_SEE_ALSO "")
  endif()
  kelvane_man_page(kelvane-explore-tamrel)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kelvane_man_pages)

# A native package's changelog: one entry for the current version.
configure_file(${PROJECT_SOURCE_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
kelvane_install_gzipped(${PROJECT_BINARY_DIR}/doc/changelog doc changelog ${KELVANE_DOC_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/schema/document.schema.json
        DESTINATION ${KELVANE_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${KELVANE_DOC_DIR})

# The tool is linked statically on purpose (start-up time); lintian is told so.
install(FILES ${PROJECT_SOURCE_DIR}/debian/lintian-overrides
        DESTINATION share/lintian/overrides RENAME ${KELVANE_PACKAGE_NAME})
