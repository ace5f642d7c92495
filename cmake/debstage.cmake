# Run by cpack (CPACK_PRE_BUILD_SCRIPTS, set in cmake/packaging.cmake) on each
# package's staged tree before it is packed: the files Debian asks of every
# package, which a plain `cmake --install` has no use for, and manual pages
# compressed as Debian keeps them.
set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    message(FATAL_ERROR "no staged tree for component ${component} at ${root}")
  endif()

  set(doc ${root}/share/doc/${package})
  file(COPY ${CPACK_ST4_DEB_FILES}/copyright DESTINATION ${doc} FILE_PERMISSIONS ${mode})
  file(COPY ${CPACK_ST4_DEB_FILES}/changelog DESTINATION ${doc} FILE_PERMISSIONS ${mode})
  list(FIND CPACK_ST4_CHANGELOG_COMPONENTS ${component} at)
  if(at GREATER -1)
    file(COPY ${CPACK_ST4_CHANGELOG} DESTINATION ${doc} FILE_PERMISSIONS ${mode})
  endif()
  if(EXISTS ${CPACK_ST4_DEB_FILES}/overrides/${package})
    file(COPY ${CPACK_ST4_DEB_FILES}/overrides/${package} DESTINATION ${root}/share/lintian/overrides
         FILE_PERMISSIONS ${mode})
  endif()

  # gzip -n leaves out the name and time, so the same page gives the same bytes.
  file(GLOB pages ${doc}/changelog ${doc}/CHANGELOG.md ${root}/share/man/man*/*)
  list(FILTER pages EXCLUDE REGEX "\\.gz$")
  foreach(file IN LISTS pages)
    execute_process(COMMAND gzip -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
