# The Linux installers (`make package`): a Debian package (with its debug info in
# ostrelai-dbgsym), and an RPM where rpmbuild works. Both hold the two programs, the
# runtime folder the desktop program finds beside it (lib/ostrelai/runtime), the desktop
# and AppStream entries, the manual pages and the bundle's icons. Nothing here runs in a
# normal build: cpack reads it when installers are made.
include(GNUInstallDirs)

install(TARGETS ostrelai ostrel-cred-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/runtime/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/ostrelai/runtime
        USE_SOURCE_PERMISSIONS)
# The desktop entry and the AppStream entry share the bundle identifier as their name.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.quennet.ostrelai.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.quennet.ostrelai.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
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
# The manual pages and the changelog, compressed as Debian has them: gzip -n keeps the
# name and the time out of the header, so the same sources give the same bytes.
install(CODE "set(OSTREL_ROOT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
foreach(pair \"man/ostrelai.1;${CMAKE_INSTALL_MANDIR}/man1\" \"man/ostrel-cred-mcp.1;${CMAKE_INSTALL_MANDIR}/man1\"
             \"changelog;${CMAKE_INSTALL_DOCDIR}\")
  list(GET pair 0 source)
  list(GET pair 1 dir)
  get_filename_component(name \"\${source}\" NAME)
  file(MAKE_DIRECTORY \"\${OSTREL_ROOT}/\${dir}\")
  message(STATUS \"Installing: \${OSTREL_ROOT}/\${dir}/\${name}.gz\")
  execute_process(COMMAND gzip -9n -c \"${CMAKE_SOURCE_DIR}/packaging/\${source}\"
                  OUTPUT_FILE \"\${OSTREL_ROOT}/\${dir}/\${name}.gz\" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"gzip \${source} failed\")
  endif()
endforeach()")

# Both installers carry every ELF file stripped and its debug info in a package of its own,
# ostrelai-dbgsym for Debian, ostrelai-debuginfo for the RPM, under /usr/lib/debug/.build-id
# where gdb finds it by the file's build ID; the two programs' split DWARF goes there too,
# packed into <name>.dwp beside their .debug. For the Debian package cpack splits the debug
# info off each unstripped ELF file and cmake/dbgsym.cmake completes it; for the RPM
# cmake/debug_files.cmake does both halves, each in its own component's install.
# cmake/package_generator.cmake picks the way per generator.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(OSTREL_PACKAGE_DEBUG OFF)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} " MATCHES " -g")
  set(OSTREL_PACKAGE_DEBUG ON)
  if(OSTREL_SPLIT_DWARF)
    find_program(OSTREL_DWP NAMES dwp REQUIRED)
  endif()
  foreach(part program debug)
    set(component Unspecified)
    if(part STREQUAL "debug")
      set(component debuginfo)
    endif()
    install(CODE "if(DEFINED ENV{OSTREL_DEBUG_FILES_BESIDE})
set(OSTREL_DEBUG_PART ${part})
set(OSTREL_DEBUG_PROGRAMS \"$<TARGET_FILE:ostrelai>;$<TARGET_FILE:ostrel-cred-mcp>\")
set(OSTREL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(OSTREL_RUNTIME_BUILT \"${CMAKE_BINARY_DIR}/runtime\")
set(OSTREL_RUNTIME_DIR \"${CMAKE_INSTALL_LIBDIR}/ostrelai/runtime\")
set(OSTREL_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(OSTREL_READELF \"${CMAKE_READELF}\")
set(OSTREL_STRIP \"${CMAKE_STRIP}\")
set(OSTREL_DWP \"${OSTREL_DWP}\")
set(OSTREL_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/debug_files.cmake\")
endif()" COMPONENT ${component})
  endforeach()
endif()
set(OSTREL_DBGSYM_PROGRAMS "$<TARGET_FILE:ostrelai>;$<TARGET_FILE:ostrel-cred-mcp>")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package_settings.cmake CONTENT
"set(OSTREL_PACKAGE_DEBUG ${OSTREL_PACKAGE_DEBUG})
set(OSTREL_DBGSYM_PROGRAMS \"${OSTREL_DBGSYM_PROGRAMS}\")
set(OSTREL_DWP \"${OSTREL_DWP}\")
set(OSTREL_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(OSTREL_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
set(OSTREL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_generator.cmake)
set(OSTREL_PACKAGE_SETTINGS ${CMAKE_BINARY_DIR}/package_settings.cmake)

# `make package` builds only the programs first; the package must not wait for the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME ostrelai)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quennet")
set(CPACK_PACKAGE_CONTACT "${OSTREL_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "workbench for locally run AI agents")
# The long description: the first line of the Debian field is the synopsis above.
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop workbench for AI agents that run on the user's own machine.
Its window hosts chat with communities, channels and direct messages,
a supervisor's ticket board and monitors, and image, video and design
workflows. It supervises a local agent gateway daemon, relays chat to
the agents, keeps credentials in the desktop keyring (offered to agents
by ostrel-cred-mcp, an MCP server) and runs speech recognition and
synthesis, also from the command line.

${OSTREL_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OSTREL_SETTINGS ${OSTREL_PACKAGE_SETTINGS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Productivity")
# One RPM per component: the program package (the files of no named component) and, in a
# build with debug info, ostrelai-debuginfo. CPack's own debuginfo package is not used: it
# needs the source folder's path to be longer than /usr/src/debug/<package>/src_<n> (a
# checkout at /work/ostrelai has a shorter one) and leaves out the split DWARF of the .dwo
# files, which is most of the programs' debug info.
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_MAIN_COMPONENT Unspecified)
# RPM summaries start with a capital; the description is the Debian package's.
set(CPACK_RPM_PACKAGE_SUMMARY "Workbench for locally run AI agents")
set(CPACK_RPM_PACKAGE_URL "https://www.quennet.com/")
set(CPACK_RPM_Unspecified_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_debuginfo_PACKAGE_SUMMARY "Debug info for ostrelai")
set(CPACK_RPM_debuginfo_PACKAGE_DESCRIPTION "The debug info of the programs of ostrelai,
found by gdb through their build IDs.")
set(CPACK_RPM_debuginfo_PACKAGE_GROUP "Development/Debug")
set(CPACK_RPM_debuginfo_PACKAGE_REQUIRES "ostrelai = ${PROJECT_VERSION}-1")
# rpmbuild's own build-ID links would name every ELF file again, the debug files among them
# (and twice the program the runtime folder holds a copy of): the debug files are found by
# their build IDs already.
# The payload in xz, as the Debian package, on every core (T): rpmbuild's default makes the
# sanitizer build's RPM larger than the package test's bound, and one-threaded xz is slow on
# the debug info. Here rather than CPACK_RPM_COMPRESSION_TYPE, whose define takes one thread.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define _build_id_links none\n%define packager ${OSTREL_AUTHORS}\n%define _binary_payload w7T.xzdio")
# The package owns only its own folders, never /usr/share/applications and the like.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/applications /usr/share/icons /usr/share/icons/hicolor
    /usr/share/icons/hicolor/32x32 /usr/share/icons/hicolor/32x32/apps /usr/share/icons/hicolor/128x128
    /usr/share/icons/hicolor/128x128/apps /usr/share/icons/hicolor/256x256 /usr/share/icons/hicolor/256x256/apps
    /usr/lib64 /usr/share/doc /usr/share/man /usr/share/man/man1 /usr/share/metainfo /usr/lib/debug
    /usr/lib/debug/.build-id)

set(CPACK_GENERATOR DEB)
find_program(RPMBUILD rpmbuild)
if(RPMBUILD)
  execute_process(COMMAND ${RPMBUILD} --version RESULT_VARIABLE rpmbuild_rc OUTPUT_QUIET ERROR_QUIET)
  if(rpmbuild_rc EQUAL 0)
    list(APPEND CPACK_GENERATOR RPM)
  endif()
endif()
include(CPack)
