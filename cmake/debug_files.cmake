# Run when the RPM's files are installed (cmake/package.cmake), once for each of its two
# packages. OSTREL_DEBUG_PART says which:
#   program: every ELF file of the program package (the two programs and those of the
#            runtime folder) loses its debug info and symbols;
#   debug:   ostrelai-debuginfo gets that debug info, read from the build tree, under
#            <prefix>/lib/debug/.build-id/<xx>/<rest>.debug, where gdb finds it by the file's
#            build ID; in a split-DWARF build each program's .dwo data goes to <name>.dwp beside
#            its .debug, as in the Debian ostrelai-dbgsym.
# In: OSTREL_DEBUG_PROGRAMS (the built programs), OSTREL_BINDIR, OSTREL_RUNTIME_BUILT (the
# build tree's runtime folder), OSTREL_RUNTIME_DIR (where it is installed), OSTREL_OBJCOPY,
# OSTREL_READELF, OSTREL_STRIP, OSTREL_DWP (empty unless the objects carry .dwo files),
# OSTREL_BUILD_DIR (where the compiler ran: the programs name their .dwo files relative to it).
function(ostrel_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${OSTREL_BUILD_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "debug files: ${ARGN} failed (${rc}): ${err}")
  endif()
  set(ostrel_out "${out}" PARENT_SCOPE)
endfunction()

# Whether `file` is an ELF file that carries debug info.
function(ostrel_has_debug file out_var)
  set(${out_var} OFF PARENT_SCOPE)
  if(IS_SYMLINK "${file}" OR IS_DIRECTORY "${file}")
    return()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    return()
  endif()
  ostrel_run(${OSTREL_READELF} -SW "${file}")
  if(ostrel_out MATCHES " \\.debug_")
    set(${out_var} ON PARENT_SCOPE)
  endif()
endfunction()

set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
# Each ELF file as built and as installed (relative to the prefix).
set(built_files "")
set(installed_files "")
foreach(built IN LISTS OSTREL_DEBUG_PROGRAMS)
  get_filename_component(name "${built}" NAME)
  list(APPEND built_files "${built}")
  list(APPEND installed_files "${OSTREL_BINDIR}/${name}")
endforeach()
file(GLOB_RECURSE runtime_files LIST_DIRECTORIES false RELATIVE "${OSTREL_RUNTIME_BUILT}" "${OSTREL_RUNTIME_BUILT}/*")
list(SORT runtime_files)
foreach(relative IN LISTS runtime_files)
  list(APPEND built_files "${OSTREL_RUNTIME_BUILT}/${relative}")
  list(APPEND installed_files "${OSTREL_RUNTIME_DIR}/${relative}")
endforeach()

list(LENGTH built_files count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET built_files ${i} built)
  list(GET installed_files ${i} installed)
  ostrel_has_debug("${built}" has_debug)
  if(NOT has_debug)
    continue()
  endif()
  if(OSTREL_DEBUG_PART STREQUAL "program")
    message(STATUS "Stripping: ${root}/${installed}")
    ostrel_run(${OSTREL_STRIP} --strip-unneeded --remove-section=.comment "${root}/${installed}")
    continue()
  endif()
  ostrel_run(${OSTREL_READELF} -n "${built}")
  if(NOT ostrel_out MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "debug files: ${built} has no build ID")
  endif()
  set(folder "${root}/lib/debug/.build-id/${CMAKE_MATCH_1}")
  set(debug "${folder}/${CMAKE_MATCH_2}.debug")
  file(MAKE_DIRECTORY "${folder}")
  message(STATUS "Installing: ${debug}")
  ostrel_run(${OSTREL_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib "${built}" "${debug}")
  file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(FIND OSTREL_DEBUG_PROGRAMS "${built}" program_index)
  if(OSTREL_DWP AND program_index GREATER -1)
    get_filename_component(name "${built}" NAME)
    message(STATUS "Installing: ${folder}/${name}.dwp")
    ostrel_run(${OSTREL_DWP} -e "${built}" -o "${folder}/${name}.dwp")
    # dwp writes its sections uncompressed: 400 MB for the desktop program, 150 MB compressed.
    ostrel_run(${OSTREL_OBJCOPY} --compress-debug-sections=zlib "${folder}/${name}.dwp")
    file(CHMOD "${folder}/${name}.dwp" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
