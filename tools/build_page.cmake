# Builds the page into DIST: installs its packages when they are missing or stale,
# type-checks, bundles. Run by the build with -DWEB_DIR -DDIST -DSTAMP.
find_program(NPM npm REQUIRED)
find_program(NODE node REQUIRED)
set(lock ${WEB_DIR}/package-lock.json)
set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
  endif()
endif()
# The type check and the bundle at once (neither reads what the other writes); the check
# keeps what it learnt beside the output, so it reads again only the files that changed and
# what depends on them. A pipeline runs its commands together: the check writes to stderr,
# so its findings are shown rather than fed to the bundler.
get_filename_component(out_dir ${DIST} DIRECTORY)
find_program(SH sh REQUIRED)
execute_process(
  COMMAND ${SH} -c "exec \"$0\" node_modules/typescript/bin/tsc --noEmit -p . --incremental --tsBuildInfoFile \"$1\" >&2"
          ${NODE} ${out_dir}/page.tsbuildinfo
  COMMAND ${NODE} node_modules/vite/bin/vite.js build --logLevel warn --outDir ${DIST} --emptyOutDir
  WORKING_DIRECTORY ${WEB_DIR} RESULTS_VARIABLE results)
list(GET results 0 checked)
list(GET results 1 bundled)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "the page does not type-check")
endif()
if(NOT bundled EQUAL 0)
  message(FATAL_ERROR "the page build failed")
endif()
file(TOUCH ${STAMP})
