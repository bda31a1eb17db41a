# What a user unpacks: the DLL, the host for checking an installation and
# five documents, at the top of the package. `cmake --install` copies them;
# `cpack` zips them (scripts/release.sh makes the published zip from the same
# install rules). The native module exists for the tests only, so native
# builds install nothing.
if(NOT WIN32)
  return()
endif()

# The host ships as the DLL does: stripped (in Release), with no time
# stamp and no folder of the build machine (in its own objects and in those
# of the libraries it links).
target_link_options(PlugInHost PRIVATE $<$<CONFIG:Release>:-s> -Wl,--no-insert-timestamp)
foreach(target PlugInHost plugin_loader host_bmp)
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/
                         -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
endforeach()
install(TARGETS QEL_PNM PlugInHost RUNTIME DESTINATION .)

# The linker's map of each shipped program says which libraries it took
# code from; the notices test reads them.
set(PNM_LINK_MAP_DIR ${CMAKE_BINARY_DIR}/link-maps)
file(MAKE_DIRECTORY ${PNM_LINK_MAP_DIR})
foreach(target QEL_PNM PlugInHost)
  target_link_options(${target} PRIVATE -Wl,-Map=${PNM_LINK_MAP_DIR}/${target}.map)
endforeach()

# The documents in Windows line ends, so that every editor shows their lines
# (Windows 7's Notepad shows a file of bare line feeds as one line); the
# version (a development build's with its suffix), the addresses and the
# compiler fill the placeholders of the three made from templates.
# CHANGELOG.md and SECURITY.md are copied as they are written but for their
# line ends: a configure_file would take any @NAME@ in them for a
# placeholder.
if(PNM_REPOSITORY_ADDRESS STREQUAL "")
  set(PNM_REPOSITORY_TEXT "(none: a build made without one; ask whoever gave it to you)")
else()
  set(PNM_REPOSITORY_TEXT "${PNM_REPOSITORY_ADDRESS}")
endif()
set(pnm_package_docs ${CMAKE_BINARY_DIR}/package-docs)
configure_file(package/README.txt.in ${pnm_package_docs}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(package/THIRD-PARTY-NOTICES.txt.in ${pnm_package_docs}/THIRD-PARTY-NOTICES.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE ${pnm_package_docs}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
foreach(document CHANGELOG.md SECURITY.md)
  file(READ ${PROJECT_SOURCE_DIR}/${document} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${pnm_package_docs}/${document}.new "${text}")
  file(COPY_FILE ${pnm_package_docs}/${document}.new ${pnm_package_docs}/${document} ONLY_IF_DIFFERENT)
  file(REMOVE ${pnm_package_docs}/${document}.new)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${document})
endforeach()
install(FILES ${pnm_package_docs}/README.txt ${pnm_package_docs}/LICENSE.txt
              ${pnm_package_docs}/THIRD-PARTY-NOTICES.txt ${pnm_package_docs}/CHANGELOG.md
              ${pnm_package_docs}/SECURITY.md
        DESTINATION .)

set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME QEL_PNM)
set(CPACK_PACKAGE_VENDOR Tovelmar)
set(CPACK_PACKAGE_FILE_NAME "QEL_PNM-${PNM_BUILD_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
