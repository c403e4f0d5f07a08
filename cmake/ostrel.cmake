include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

# ostrel_library(<name> SOURCES ... DEPS ... [PRIVATE_DEPS ...] [AREA <folder under src>] [FACE <headers>... | FACE_ALL])
# One static library per area. Its own sources reach every header of the area; the
# libraries that link it see only its face: the headers listed under FACE (paths below
# src/), or all of them with FACE_ALL (the shared helpers of core). A face header may
# include only other face headers, so a private header cannot leak through one.
function(ostrel_library name)
  cmake_parse_arguments(A "FACE_ALL" "AREA" "SOURCES;DEPS;PRIVATE_DEPS;FACE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(A_AREA)
    set(own ${CMAKE_BINARY_DIR}/include/areas/${A_AREA})
    if(NOT EXISTS ${own}/${A_AREA})
      file(MAKE_DIRECTORY ${own})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${A_AREA} ${own}/${A_AREA} SYMBOLIC)
    endif()
    if(A_FACE_ALL)
      target_include_directories(${name} PUBLIC ${own})
    else()
      target_include_directories(${name} PRIVATE ${own})
    endif()
  endif()
  if(A_FACE)
    set(face ${CMAKE_BINARY_DIR}/include/faces/${name})
    file(REMOVE_RECURSE ${face})
    foreach(header IN LISTS A_FACE)
      if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${header})
        message(FATAL_ERROR "${name}: face header src/${header} does not exist")
      endif()
      get_filename_component(dir ${face}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${header} ${face}/${header} SYMBOLIC)
    endforeach()
    target_include_directories(${name} INTERFACE ${face})
  endif()
endfunction()

# ostrel_test(<name> SOURCES ... DEPS ...): a GoogleTest suite with a private HOME per test.
# Tests look inside the areas they check, so they see every header.
function(ostrel_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} ostrel_test_support GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  set(props ENVIRONMENT "OSTREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # Listing a sanitized binary's tests on a loaded machine takes longer than the 5 s default;
  # the listing runs no test, so its limit only has to catch a binary that never answers.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
                       PROPERTIES ${props})
endfunction()

# ostrel_asio_frame_alarm(<target> <source> ...)
# GCC 12 pairs Boost.Asio's coroutine frame allocation (aligned_alloc) with the frame's own
# operator delete once both are inlined into a coroutine, though that operator delete frees
# with free(): a false -Wmismatched-new-delete at the end of the coroutine. Switched off for
# the sources where GCC reports it (paths relative to the calling folder), never for a whole
# target, so a real mismatch anywhere else is still reported.
function(ostrel_asio_frame_alarm target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete)
  endif()
endfunction()
