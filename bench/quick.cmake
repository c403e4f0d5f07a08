# Every benchmark once at its smallest (BENCH_QUICK=1, through bench/quick_run) in the test
# suite, as bench_quick.<name>: it fails when a benchmark no longer runs through, never on
# its figures.
find_program(NODE_PROGRAM node REQUIRED)
set(quick_run bash ${CMAKE_CURRENT_SOURCE_DIR}/quick_run)
set(bench_src ${CMAKE_CURRENT_SOURCE_DIR})

# The native ones.
foreach(name agents_list approval_ingest asset_library bq_frames cred_watcher_tick design_batch design_outputs
             image_generate model_runaway monitor_list speech_pipeline speech_store ticket_cycle ticket_roundtrip
             work_library)
  add_test(NAME bench_quick.${name} COMMAND ${quick_run} $<TARGET_FILE:bench_${name}>)
  set_tests_properties(bench_quick.${name} PROPERTIES TIMEOUT 180 LABELS bench)
endforeach()

# The scripts.
set(program $<TARGET_FILE:ostrelai>)
set(pindle $<TARGET_FILE:pindle_standin>)
set(provider $<TARGET_FILE:provider_standin>)
set(node ${quick_run} ${NODE_PROGRAM})
add_test(NAME bench_quick.ipc_roundtrip COMMAND ${node} ${bench_src}/ipc_roundtrip.mjs ${program})
add_test(NAME bench_quick.page_settings COMMAND ${node} ${bench_src}/page_settings.mjs ${program} ${CMAKE_BINARY_DIR})
add_test(NAME bench_quick.page_poster COMMAND ${node} ${bench_src}/page_poster.mjs ${program} ${CMAKE_BINARY_DIR}
                                              ${pindle} ${provider})
add_test(NAME bench_quick.page_startup COMMAND ${node} ${bench_src}/page_startup.mjs ${program} ${CMAKE_BINARY_DIR}
                                               ${pindle})
add_test(NAME bench_quick.page_workbench COMMAND ${node} ${bench_src}/page_workbench.mjs ${program} ${CMAKE_BINARY_DIR})
add_test(NAME bench_quick.page_material COMMAND ${node} ${bench_src}/page_material.mjs ${program} ${CMAKE_BINARY_DIR}
                                                ${pindle})
add_test(NAME bench_quick.page_bots COMMAND ${node} ${bench_src}/page_bots.mjs)
add_test(NAME bench_quick.page_chat COMMAND ${node} ${bench_src}/page_chat/main.mjs ${pindle})
add_test(NAME bench_quick.soak COMMAND ${node} ${bench_src}/soak/soak.mjs ${CMAKE_BINARY_DIR})
add_test(NAME bench_quick.kill_program COMMAND ${node} ${bench_src}/kill_program/main.mjs ${CMAKE_BINARY_DIR})
add_test(NAME bench_quick.asset_library_page COMMAND ${node} ${bench_src}/asset_library/page.mjs ${program}
                                                     ${CMAKE_BINARY_DIR})
add_test(NAME bench_quick.work_library_thumbs COMMAND ${node} ${bench_src}/work_library/thumbs.mjs ${program}
                                                      ${CMAKE_BINARY_DIR})
# Each of these runs the program, its web process and stand-ins (or a browser): about two
# cores, as a window check.
set(page_benches ipc_roundtrip page_settings page_poster page_startup page_workbench page_material page_chat soak
                 kill_program asset_library_page work_library_thumbs)
list(TRANSFORM page_benches PREPEND bench_quick.)
set_tests_properties(${page_benches} PROPERTIES TIMEOUT 420 LABELS bench PROCESSORS 2)
set_tests_properties(bench_quick.page_bots PROPERTIES TIMEOUT 120 LABELS bench)

add_test(NAME bench_quick.kill_batches COMMAND ${quick_run} bash ${bench_src}/kill_batches/run ${CMAKE_BINARY_DIR})
add_test(NAME bench_quick.cred_mcp_long_line COMMAND ${quick_run} bash ${bench_src}/cred_mcp_long_line.sh
                                                     ${CMAKE_BINARY_DIR})
# afl-fuzz without coverage on the replay target of this build: the script's own path.
add_test(NAME bench_quick.fuzz COMMAND ${quick_run} bash ${bench_src}/fuzz --plain ${CMAKE_BINARY_DIR})
set_tests_properties(bench_quick.kill_batches bench_quick.cred_mcp_long_line bench_quick.fuzz PROPERTIES TIMEOUT 120
                                                                                                      LABELS bench)
