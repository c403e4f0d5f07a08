# OSTREL_FUZZ=ON makes a build folder of fuzz targets for afl-fuzz (tests/fuzz): the C++
# code is compiled with g++'s edge and comparison tracing and the address and undefined
# behaviour sanitizers, and linked with AFL++'s runtime. AFL++'s GCC plugin does not load
# into our g++, and clang cannot compile our C++23, hence the tracing hooks of our own.
# Build only the targets there (`cmake --build build-fuzz --target ostrel_fuzzers`).
option(OSTREL_FUZZ "Build the fuzz targets for afl-fuzz instead of the program and its tests" OFF)
if(OSTREL_FUZZ)
  set(OSTREL_AFL_DIR /usr/lib/afl CACHE PATH "Where afl-compiler-rt-64.o and libAFLDriver.a are")
  foreach(part afl-compiler-rt-64.o libAFLDriver.a)
    if(NOT EXISTS ${OSTREL_AFL_DIR}/${part})
      message(FATAL_ERROR "OSTREL_FUZZ needs ${OSTREL_AFL_DIR}/${part} (Debian package afl++)")
    endif()
  endforeach()
  # C++ only: the C coverage hook must not trace itself.
  add_compile_options(
    $<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc,trace-cmp>
    $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=address,undefined>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-omit-frame-pointer>)
  add_link_options(-fsanitize=address,undefined)
endif()
