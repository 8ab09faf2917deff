# The fuzzing build: every library is instrumented for libFuzzer's coverage feedback and for
# AddressSanitizer and UndefinedBehaviorSanitizer; the programs in fuzz/ link libFuzzer itself.
# libstdc++'s bounds assertions are on as well, since ASan cannot see a read past a string's
# size that stays inside its capacity.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TOVIK_FUZZ needs clang (libFuzzer); use the fuzz preset")
endif()
# libstdc++ 12 declares std::expected only when __cpp_concepts reports 202002L, which stands for
# conditionally trivial special members (overloaded, constrained destructors). Clang 14 and 15
# lack them and cannot compile the header at all; clang 16 has them but still reports 201907L
# (the value moves only once the rest of that revision is done), so the value is raised here.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "TOVIK_FUZZ needs clang 16 or later: clang ${CMAKE_CXX_COMPILER_VERSION} "
    "cannot compile libstdc++'s <expected> (no constrained destructors)")
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>\nint main() { std::expected<int, int> e = 1; return *e - 1; }"
  TOVIK_EXPECTED_AS_IS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT TOVIK_EXPECTED_AS_IS)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# asio finds C++20 coroutines under clang only through <experimental/coroutine>, which
# libstdc++ does not have; clang 16 compiles the standard <coroutine>, which asio then uses.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1)

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined -D_GLIBCXX_ASSERTIONS)
add_link_options(-fsanitize=address,undefined)
