# Compiler settings of the libFuzzer build (LOMVIRA_FUZZ=ON). Set before any library is added,
# so that the code under test carries the coverage and sanitizer instrumentation too.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "LOMVIRA_FUZZ needs clang 16 or newer: CC=clang-16 CXX=clang++-16")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# Result<T> is std::expected, which GCC 12's standard library offers only when the compiler
# announces C++20 concepts at level 202002 (conditionally trivial special members). Clang 16
# implements that but announces the level only from clang 19 on, so the fuzz build states it
# itself; clang 15 and older cannot compile std::expected at all.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # With concepts announced, Asio constrains its completion-token parameters, and clang 16 then
  # takes Beast's friend declaration and definition of ssl_stream's async_teardown for two
  # functions ("call to 'async_teardown' is ambiguous"). Asio without concepts is the same API.
  add_compile_definitions(BOOST_ASIO_DISABLE_CONCEPTS)
endif()
