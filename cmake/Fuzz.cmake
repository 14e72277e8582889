# The fuzz build: a configuration of its own, made with clang, e.g.
#
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang \
#         -DCMAKE_CXX_COMPILER=clang++ -DTERMINAL_FUZZ=ON
#
# TERMINAL_FUZZ compiles every library with libFuzzer's coverage hooks and
# AddressSanitizer plus UndefinedBehaviorSanitizer (any report ends the run),
# and builds the harnesses of fuzz/ (target "fuzzers"). Off, nothing here
# changes the build.
option(TERMINAL_FUZZ "Build the libraries with sanitizers and the libFuzzer harnesses of fuzz/" OFF)

if(TERMINAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TERMINAL_FUZZ needs clang (libFuzzer): configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # assert() stays on whatever the build type says. No vptr check: the
  # prebuilt V8 (libnode) has no RTTI, and its static initialisers call
  # the instrumented copies of inline library functions (shared_ptr's
  # release) that the harness exports, which then see its objects as
  # having a bad vptr before the first input.
  add_compile_options(
    -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=vptr
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer
    -gline-tables-only
    -UNDEBUG)
  add_link_options(-fsanitize=address,undefined)
  # clang 14 has no __builtin_source_location, so libstdc++ 12 leaves
  # std::source_location out; the shim supplies it from the older builtins.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/fuzz/support/source_location.hpp>")
endif()
