# libFuzzer builds (HALVERN_FUZZ): the back end is instrumented for coverage and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; tests/fuzz links each target with libFuzzer.
#
# Clang 16 is the oldest Clang that compiles libstdc++ 12's <expected>: the header needs
# conditionally trivial special members, which Clang 16 implements but does not announce in
# __cpp_concepts, so the macro is raised to the value libstdc++ looks for. Clang 14 and 15 lack
# the feature itself and cannot build the back end.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "HALVERN_FUZZ needs Clang 16 or later (for example -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16)")
endif()
if(HALVERN_SANITIZE)
  message(FATAL_ERROR "HALVERN_FUZZ brings its own sanitizers; leave HALVERN_SANITIZE off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()
