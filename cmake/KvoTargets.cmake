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

if(KVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KVO_TSAN)
  # GCC warns that ThreadSanitizer does not model the fences Boost.Asio puts around handlers.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
if(KVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The one version of the build, for --version and the banner.
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvo_version.hpp.in ${PROJECT_BINARY_DIR}/generated/kvo_version.hpp @ONLY)

# kvo_add_library(name SOURCES ... DEPS ...): one static library per module.
function(kvo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kvo_warnings)
endfunction()

# kvo_add_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable registered with CTest.
function(kvo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main kvo_warnings)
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
