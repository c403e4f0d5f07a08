# Run when the RPM's files are installed (cmake/package.cmake): each program's symbols and line
# tables go to <prefix>/lib/debug<prefix>/<bindir>/<name>.debug, where gdb looks for the
# debug file of <prefix>/<bindir>/<name> (under /usr/lib/debug for the package's /usr); in
# a split-DWARF build the rest of its debug info, from the objects' .dwo files, goes to
# <name>.dwp beside it. The installed program loses its debug sections and names its file.
# In: OSTREL_DEBUG_PROGRAMS (the built programs), OSTREL_BINDIR, OSTREL_OBJCOPY, OSTREL_DWP
# (empty unless the objects carry .dwo files), OSTREL_BUILD_DIR (where the compiler ran: the
# programs name their .dwo files relative to it).
function(ostrel_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${OSTREL_BUILD_DIR}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "debug files: ${ARGN} failed (${rc}): ${err}")
  endif()
endfunction()

set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(debug_dir "${root}/lib/debug${CMAKE_INSTALL_PREFIX}/${OSTREL_BINDIR}")
file(MAKE_DIRECTORY "${debug_dir}")
foreach(built IN LISTS OSTREL_DEBUG_PROGRAMS)
  get_filename_component(name "${built}" NAME)
  set(installed "${root}/${OSTREL_BINDIR}/${name}")
  message(STATUS "Installing: ${debug_dir}/${name}.debug")
  ostrel_run(${OSTREL_OBJCOPY} --only-keep-debug "${built}" "${debug_dir}/${name}.debug")
  if(OSTREL_DWP)
    message(STATUS "Installing: ${debug_dir}/${name}.dwp")
    ostrel_run(${OSTREL_DWP} -e "${built}" -o "${debug_dir}/${name}.dwp")
    # dwp writes its sections uncompressed: 400 MB for the desktop program, 150 MB compressed.
    ostrel_run(${OSTREL_OBJCOPY} --compress-debug-sections=zlib "${debug_dir}/${name}.dwp")
  endif()
  ostrel_run(${OSTREL_OBJCOPY} --strip-debug "--add-gnu-debuglink=${debug_dir}/${name}.debug" "${installed}")
endforeach()
