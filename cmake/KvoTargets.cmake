# Common compile settings and small helpers used by every CMakeLists of the project.

add_library(kvo_warnings INTERFACE)
target_compile_options(kvo_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# GCC 12 warns falsely at -O3 about the memcpy inside the standard library's string and vector
# copies (-Wrestrict, -Warray-bounds, -Wstringop-overflow/-overread, its known false positives):
# off for optimised builds there; the debug and sanitizer builds keep them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kvo_warnings INTERFACE $<$<CONFIG:Release>:-Wno-restrict -Wno-array-bounds
                         -Wno-stringop-overflow -Wno-stringop-overread>)
endif()
# Warnings stop the build only where asked (the test script asks): a compiler's new or false
# warning must not keep anyone from building a release.
if(KVO_WERROR)
  target_compile_options(kvo_warnings INTERFACE -Werror)
endif()
target_compile_definitions(kvo_warnings INTERFACE BOOST_ASIO_NO_DEPRECATED)

# Asio's and Beast's own functions (the scheduler, the reactor, sockets, TLS, WebSocket framing)
# compile once, in kvo_platform and kvo_bridge (asio.cpp, beast.cpp), instead of in every file
# that includes them. Every file of the build must see the same choice.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# The code of the tests and of what they share (tests/support) is built with little or no
# optimisation: it takes less time to compile, while the libraries, the tool and the servers under
# test keep their build's flags (and the sanitizers still instrument the tests). A release build
# takes -O1: the fortified sources of a package build (scripts/package.sh) warn without
# optimisation, and the Windows build's remote-port test crashed under Wine with its code at -O0.
add_library(kvo_test_code INTERFACE)
target_link_libraries(kvo_test_code INTERFACE kvo_warnings)
target_compile_options(kvo_test_code INTERFACE $<IF:$<CONFIG:Release>,-O1,-O0>)

# A faster linker where the toolchain has one (Debian's lld): the build links some forty programs.
# Not for a Windows build: mingw's own linker is the one its libraries are tried with.
option(KVO_FAST_LINKER "Link with lld when the compiler can" ON)
if(KVO_FAST_LINKER AND NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KVO_HAVE_LLD)
  if(KVO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(KVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KVO_TSAN)
  # GCC warns that ThreadSanitizer does not model the fences Boost.Asio puts around handlers.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
# The fuzzer's coverage instruments the libraries of src/ (kvo_add_library) and the fuzz targets
# only: the fuzz targets exercise nothing else, and in a build that also runs the tests, their code
# and the tools' need none.
if(KVO_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kvo_unoptimised_when_sanitized(file...): files that instantiate Beast's whole WebSocket and TLS
# stack take one to three minutes each to compile instrumented and optimised, a third to a half of
# that without optimisation and without the fuzzer's coverage (no fuzz target reaches them); their
# speed does not matter to any test. Call it where the files' target is made.
function(kvo_unoptimised_when_sanitized)
  set(options)
  if(KVO_SANITIZE OR KVO_TSAN OR KVO_FUZZ)
    list(APPEND options -O0)
  endif()
  if(KVO_FUZZ)
    list(APPEND options -fno-sanitize=fuzzer-no-link)
  endif()
  if(options)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${options}")
  endif()
endfunction()

# The one version of the build, for --version and the banner.
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvo_version.hpp.in ${PROJECT_BINARY_DIR}/generated/kvo_version.hpp @ONLY)

# kvo_add_library(name SOURCES ... DEPS ...): one static library per module.
function(kvo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kvo_warnings)
  if(KVO_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# kvo_add_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable registered with CTest.
function(kvo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main kvo_test_code)
  if(CMAKE_CROSSCOMPILING)
    # A program for another system cannot be asked for its tests while building: CTest runs it
    # whole, through CMAKE_CROSSCOMPILING_EMULATOR (Wine for a Windows build).
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    # The bridges the tests start keep the secret they make in the build tree, where the tool,
    # on the same host, finds it: no test touches the user's own state.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}"
      ENVIRONMENT "XDG_STATE_HOME=${PROJECT_BINARY_DIR}/test-state")
  endif()
endfunction()
