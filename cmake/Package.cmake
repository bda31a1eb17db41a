# What a user drops in: the DLL and the three documents, at the top of the
# package. `cmake --install` copies them; `cpack` zips them (scripts/release.sh
# makes the published zip from the same install rules). The native module
# exists for the tests only, so native builds install nothing.
if(NOT WIN32)
  return()
endif()
install(TARGETS QEL_PNM RUNTIME DESTINATION .)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION .)

set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME QEL_PNM)
set(CPACK_PACKAGE_VENDOR Tovelmar)
set(CPACK_PACKAGE_FILE_NAME "QEL_PNM-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
