# Run by cpack after it built the Debian packages (CPACK_POST_BUILD_SCRIPTS): completes
# ostrelai-dbgsym, which cpack made from the ELF files' own debug info. The build puts most
# of the two programs' debug info in .dwo files beside the objects; packed into
# <name>.dwp beside the program's .debug under /usr/lib/debug/.build-id/<xx>/, gdb finds it
# there (it looks for the program's name with .dwp in the folder of its debug file). The
# package also gets its documentation folder, as a link to the program package's, and the
# md5sums cpack writes with the staging folder's absolute paths, which dpkg cannot check.
# In (package_settings.cmake): OSTREL_DBGSYM_PROGRAMS, OSTREL_DWP (empty unless the objects
# carry .dwo files), OSTREL_OBJCOPY, OSTREL_BUILD_DIR, OSTREL_SOURCE_DIR.
include("${CPACK_OSTREL_SETTINGS}")

function(ostrel_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${OSTREL_BUILD_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dbgsym: ${ARGN} failed (${rc}): ${err}")
  endif()
  set(ostrel_out "${out}" PARENT_SCOPE)
endfunction()

set(ddeb "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "-dbgsym_[^/]*\\.ddeb$")
    set(ddeb "${file}")
  endif()
endforeach()
if(NOT ddeb)
  return()
endif()

get_filename_component(work "${ddeb}" DIRECTORY)
set(root "${work}/dbgsym-root")
file(REMOVE_RECURSE "${root}")
ostrel_run(dpkg-deb -R "${ddeb}" "${root}")

if(OSTREL_DWP)
  foreach(program IN LISTS OSTREL_DBGSYM_PROGRAMS)
    get_filename_component(name "${program}" NAME)
    ostrel_run(readelf -n "${program}")
    if(NOT ostrel_out MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(FATAL_ERROR "dbgsym: ${program} has no build ID")
    endif()
    set(folder "${root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}")
    if(NOT EXISTS "${folder}/${CMAKE_MATCH_2}.debug")
      message(FATAL_ERROR "dbgsym: no debug file for ${name} (build ID ${CMAKE_MATCH_1}${CMAKE_MATCH_2})")
    endif()
    message(STATUS "dbgsym: ${folder}/${name}.dwp")
    ostrel_run(${OSTREL_DWP} -e "${program}" -o "${folder}/${name}.dwp")
    # dwp writes its sections uncompressed: 400 MB for the desktop program, 150 MB compressed.
    ostrel_run(${OSTREL_OBJCOPY} --compress-debug-sections=zlib "${folder}/${name}.dwp")
    file(CHMOD "${folder}/${name}.dwp" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
endif()

# lintian's rules for debug packages know .debug files only: the .dwp files need overrides.
if(OSTREL_DWP)
  file(MAKE_DIRECTORY "${root}/usr/share/lintian/overrides")
  file(READ "${OSTREL_SOURCE_DIR}/packaging/ostrelai-dbgsym.lintian-overrides" overrides)
  file(WRITE "${root}/usr/share/lintian/overrides/ostrelai-dbgsym" "${overrides}")
endif()

# Debian's dbgsym packages: /usr/share/doc/<package>-dbgsym links to the program package's.
get_filename_component(package "${ddeb}" NAME)
string(REGEX REPLACE "_.*" "" package "${package}")
string(REGEX REPLACE "-dbgsym$" "" main_package "${package}")
file(MAKE_DIRECTORY "${root}/usr/share/doc")
file(CREATE_LINK "${main_package}" "${root}/usr/share/doc/${package}" SYMBOLIC)

# md5sums of every file, Installed-Size in KiB as dpkg-gencontrol counts it (each file
# rounded up, one for each folder and link).
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
list(SORT entries)
set(md5sums "")
set(kib 0)
foreach(entry IN LISTS entries)
  if(entry MATCHES "^DEBIAN(/|$)")
    continue()
  endif()
  if(IS_SYMLINK "${root}/${entry}" OR IS_DIRECTORY "${root}/${entry}")
    math(EXPR kib "${kib} + 1")
    continue()
  endif()
  file(MD5 "${root}/${entry}" sum)
  string(APPEND md5sums "${sum}  ${entry}\n")
  file(SIZE "${root}/${entry}" size)
  math(EXPR kib "${kib} + (${size} + 1023) / 1024")
endforeach()
file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")
file(READ "${root}/DEBIAN/control" control)
string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
file(WRITE "${root}/DEBIAN/control" "${control}")

file(REMOVE "${ddeb}")
ostrel_run(dpkg-deb --root-owner-group -Zxz --build "${root}" "${ddeb}")
file(REMOVE_RECURSE "${root}")
