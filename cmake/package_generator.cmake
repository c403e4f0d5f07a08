# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): how each installer gets
# the programs' debug info (see cmake/package.cmake).
include("${CPACK_OSTREL_SETTINGS}")
if(CPACK_GENERATOR STREQUAL "DEB")
  # Unstripped into the staging folder: cpack splits each ELF file's debug info into
  # ostrelai-dbgsym and strips it; cmake/dbgsym.cmake then completes that package.
  if(OSTREL_PACKAGE_DEBUG)
    set(CPACK_STRIP_FILES OFF)
  endif()
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ${OSTREL_PACKAGE_DEBUG})
  set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/dbgsym.cmake")
  # The install step runs in a scope of its own: it sees the environment only.
  unset(ENV{OSTREL_DEBUG_FILES_BESIDE})
else()
  # cmake/debug_files.cmake strips every ELF file the program package holds, the runtime
  # folder's too, which cpack's stripping leaves alone.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_POST_BUILD_SCRIPTS "")
  set(ENV{OSTREL_DEBUG_FILES_BESIDE} 1)
endif()
