# The Linux installers (`make package`): a Debian package, and an RPM where rpmbuild
# works. Both hold the two programs, the runtime folder the desktop program finds beside
# it (lib/ostrelai/runtime), the desktop entry and the bundle's icons. Nothing here runs
# in a normal build: cpack reads it when installers are made.
include(GNUInstallDirs)

install(TARGETS ostrelai ostrel-cred-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The two programs' debug info as files of their own under lib/debug (after the programs
# are installed and stripped: the programs get their link to it then).
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} " MATCHES " -g")
  if(OSTREL_SPLIT_DWARF)
    find_program(OSTREL_DWP NAMES dwp REQUIRED)
  endif()
  install(CODE "set(OSTREL_DEBUG_PROGRAMS \"$<TARGET_FILE:ostrelai>;$<TARGET_FILE:ostrel-cred-mcp>\")
set(OSTREL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(OSTREL_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(OSTREL_DWP \"${OSTREL_DWP}\")
set(OSTREL_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/debug_files.cmake\")")
endif()
install(DIRECTORY ${CMAKE_BINARY_DIR}/runtime/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/ostrelai/runtime
        USE_SOURCE_PERMISSIONS)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ostrelai.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${OSTREL_ICON_DIR}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ostrelai.png)
endforeach()
# The bundle's icon list in its order, as the manifest names it.
install(FILES ${OSTREL_ICON_DIR}/32x32.png ${OSTREL_ICON_DIR}/128x128.png ${OSTREL_ICON_DIR}/128x128@2x.png
              ${OSTREL_ICON_DIR}/icon.icns ${OSTREL_ICON_DIR}/icon.ico
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrelai/icons)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `make package` builds only the programs first; the package must not wait for the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME ostrelai)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quennet")
set(CPACK_PACKAGE_CONTACT "${OSTREL_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${OSTREL_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "${OSTREL_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Productivity")
# The package owns only its own folders, never /usr/share/applications and the like.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/applications /usr/share/icons /usr/share/icons/hicolor
    /usr/share/icons/hicolor/32x32 /usr/share/icons/hicolor/32x32/apps /usr/share/icons/hicolor/128x128
    /usr/share/icons/hicolor/128x128/apps /usr/share/icons/hicolor/256x256 /usr/share/icons/hicolor/256x256/apps
    /usr/lib64 /usr/share/doc)

set(CPACK_GENERATOR DEB)
find_program(RPMBUILD rpmbuild)
if(RPMBUILD)
  execute_process(COMMAND ${RPMBUILD} --version RESULT_VARIABLE rpmbuild_rc OUTPUT_QUIET ERROR_QUIET)
  if(rpmbuild_rc EQUAL 0)
    list(APPEND CPACK_GENERATOR RPM)
  endif()
endif()
include(CPack)
