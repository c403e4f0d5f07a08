# Every benchmark once at its smallest (BENCH_QUICK=1, through bench/quick_run) in the test
# suite, as bench_quick.<name>: it fails when a benchmark no longer runs through, never on
# its figures. A benchmark without its line here stops the configuration (at the end).
find_program(NODE_PROGRAM node REQUIRED)
set(bench_src ${CMAKE_CURRENT_SOURCE_DIR})

# bench_quick(<name> <time-out in s> <command> [argument ...])
# Under the tests' guard, so what a run leaves behind ends with it, even on a time-out.
function(bench_quick name timeout)
  add_test(NAME bench_quick.${name} COMMAND $<TARGET_FILE:ostrel_test_guard> bash ${bench_src}/quick_run ${ARGN})
  set_tests_properties(bench_quick.${name} PROPERTIES TIMEOUT ${timeout} LABELS bench)
  set_property(GLOBAL APPEND PROPERTY bench_quick_commands ${ARGN})
endfunction()

# The native ones.
foreach(name agents_list approval_ingest asset_library bq_frames cred_watcher_tick design_batch design_outputs
             fetch_proxy image_generate model_runaway monitor_list speech_pipeline speech_store ticket_cycle
             ticket_roundtrip work_library)
  bench_quick(${name} 180 $<TARGET_FILE:bench_${name}>)
endforeach()

# The scripts. Each page one runs the program, its web process and stand-ins (or a browser):
# about two cores, as a window check.
set(program $<TARGET_FILE:ostrelai>)
set(pindle $<TARGET_FILE:pindle_standin>)
set(provider $<TARGET_FILE:provider_standin>)
set(build ${CMAKE_BINARY_DIR})
bench_quick(ipc_roundtrip 420 ${NODE_PROGRAM} ${bench_src}/ipc_roundtrip.mjs ${program})
bench_quick(page_settings 420 ${NODE_PROGRAM} ${bench_src}/page_settings.mjs ${program} ${build})
bench_quick(page_poster 420 ${NODE_PROGRAM} ${bench_src}/page_poster.mjs ${program} ${build} ${pindle} ${provider})
bench_quick(page_startup 420 ${NODE_PROGRAM} ${bench_src}/page_startup.mjs ${program} ${build} ${pindle})
bench_quick(page_workbench 420 ${NODE_PROGRAM} ${bench_src}/page_workbench.mjs ${program} ${build})
bench_quick(page_material 420 ${NODE_PROGRAM} ${bench_src}/page_material.mjs ${program} ${build} ${pindle})
bench_quick(page_chat 420 ${NODE_PROGRAM} ${bench_src}/page_chat/main.mjs ${pindle})
bench_quick(soak 420 ${NODE_PROGRAM} ${bench_src}/soak/soak.mjs ${build})
bench_quick(kill_program 420 ${NODE_PROGRAM} ${bench_src}/kill_program/main.mjs ${build})
bench_quick(asset_library_page 420 ${NODE_PROGRAM} ${bench_src}/asset_library/page.mjs ${program} ${build})
bench_quick(work_library_thumbs 420 ${NODE_PROGRAM} ${bench_src}/work_library/thumbs.mjs ${program} ${build})
set(page_benches ipc_roundtrip page_settings page_poster page_startup page_workbench page_material page_chat soak
                 kill_program asset_library_page work_library_thumbs)
list(TRANSFORM page_benches PREPEND bench_quick.)
set_tests_properties(${page_benches} PROPERTIES PROCESSORS 2)
# Those that open the program's window (page_chat drives a headless browser instead): the
# label `ctest -LE window` leaves out (tests/e2e/window_labels.mjs keeps it exact).
set(window_benches ${page_benches})
list(REMOVE_ITEM window_benches bench_quick.page_chat)
set_tests_properties(${window_benches} PROPERTIES LABELS "bench;window")
bench_quick(page_bots 120 ${NODE_PROGRAM} ${bench_src}/page_bots.mjs)
bench_quick(kill_batches 120 bash ${bench_src}/kill_batches/run ${build})
bench_quick(cred_mcp_long_line 120 bash ${bench_src}/cred_mcp_long_line.sh ${build})
# afl-fuzz without coverage on the replay target of this build: the script's own path.
bench_quick(fuzz 120 bash ${bench_src}/fuzz --plain ${build})

# Every script and benchmark program has its quick run above.
get_property(commands GLOBAL PROPERTY bench_quick_commands)
file(GLOB scripts ${bench_src}/*.mjs ${bench_src}/*/*.mjs ${bench_src}/*.sh ${bench_src}/*/run ${bench_src}/fuzz)
list(REMOVE_ITEM scripts ${bench_src}/quick.mjs ${bench_src}/bench_procs.mjs)
set(benchmarks ${scripts})
get_property(folders DIRECTORY PROPERTY SUBDIRECTORIES)
foreach(folder ${folders})
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    # The bare window is the page benchmarks' reference, not a benchmark.
    if(type STREQUAL "EXECUTABLE" AND NOT target STREQUAL "bench_bare_window")
      list(APPEND benchmarks $<TARGET_FILE:${target}>)
    endif()
  endforeach()
endforeach()
foreach(benchmark ${benchmarks})
  if(NOT benchmark IN_LIST commands)
    message(SEND_ERROR "${benchmark} has no quick run: give it one in bench/quick.cmake (bench/README.md)")
  endif()
endforeach()
