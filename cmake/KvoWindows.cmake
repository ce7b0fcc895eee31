# The libraries of a Windows build (cmake/mingw-w64.cmake). Boost (Asio, Beast), fmt and
# nlohmann-json come as headers from the build machine's packages, since Debian has no mingw builds
# of them. The C library and the system headers must stay mingw's own, so the compiler is not
# pointed at the whole of /usr/include: a directory of links holds just these three.

# Every file that includes <windows.h> takes its lean form, without the min and max macros.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

set(KVO_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the Boost, fmt and nlohmann-json headers are")
set(KVO_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)

set(kvo_header_packages "boost:libboost-dev" "fmt:libfmt-dev" "nlohmann:nlohmann-json3-dev")
foreach(entry IN LISTS kvo_header_packages)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 dir)
  list(GET entry 1 package)
  if(NOT IS_DIRECTORY ${KVO_HOST_INCLUDE_DIR}/${dir})
    message(FATAL_ERROR "${KVO_HOST_INCLUDE_DIR}/${dir} is missing: install ${package}")
  endif()
  file(MAKE_DIRECTORY ${KVO_HOST_HEADERS})
  file(CREATE_LINK ${KVO_HOST_INCLUDE_DIR}/${dir} ${KVO_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

file(STRINGS ${KVO_HOST_INCLUDE_DIR}/boost/version.hpp kvo_boost_version REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" kvo_boost_version "${kvo_boost_version}")
if(kvo_boost_version LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or later is needed, ${KVO_HOST_INCLUDE_DIR} has ${kvo_boost_version}")
endif()

# Imported targets take their include directories as system ones: the packages' own warnings
# stay out of the build's.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE ${KVO_HOST_HEADERS})
# Asio's sockets and its I/O completion ports.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${KVO_HOST_HEADERS})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${KVO_HOST_HEADERS})

# zlib's CRC-32 on every system: Debian packages it for mingw (libz-mingw-w64-dev), linked
# statically into the program.
find_path(KVO_MINGW_ZLIB_INCLUDE zlib.h PATHS /usr/x86_64-w64-mingw32/include NO_DEFAULT_PATH REQUIRED)
find_library(KVO_MINGW_ZLIB NAMES libz.a z PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${KVO_MINGW_ZLIB}
                      INTERFACE_INCLUDE_DIRECTORIES ${KVO_MINGW_ZLIB_INCLUDE})
