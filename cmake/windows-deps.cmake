# The libraries of the Windows build, as the same target names the Linux build
# gets from pkg-config, so the subsystems' CMake files stay as they are.
# scripts/windows/build-deps.sh writes deps.cmake with the folders it built.
if(NOT KORVEL_MINGW_DEPS OR NOT EXISTS ${KORVEL_MINGW_DEPS}/deps.cmake)
  message(FATAL_ERROR "Run scripts/windows/build-deps.sh and pass -DKORVEL_MINGW_DEPS=<its cache folder>")
endif()
include(${KORVEL_MINGW_DEPS}/deps.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH ${KORVEL_MINGW_PREFIXES})
list(APPEND CMAKE_PREFIX_PATH ${KORVEL_MINGW_PREFIXES})

# korvel_mingw_library(<target> <library file> [LINK ...] [DEFINE ...] [INCLUDE <folder under include>])
function(korvel_mingw_library target file)
  cmake_parse_arguments(A "" "INCLUDE" "LINK;DEFINE" ${ARGN})
  string(REPLACE "::" "_" _var ${target})
  find_library(${_var}_LIB NAMES ${file})
  if(NOT ${_var}_LIB)
    message(STATUS "Windows build: ${file} not built; targets that need ${target} are left out")
    return()
  endif()
  get_filename_component(_dir ${${_var}_LIB} DIRECTORY)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${_var}_LIB}
                        INTERFACE_INCLUDE_DIRECTORIES ${_dir}/../include/${A_INCLUDE}
                        INTERFACE_LINK_LIBRARIES "${A_LINK}" INTERFACE_COMPILE_DEFINITIONS "${A_DEFINE}")
endfunction()

find_library(KORVEL_MINGW_ZLIB NAMES libz.a REQUIRED)
korvel_mingw_library(PkgConfig::CURL libcurl.a DEFINE CURL_STATICLIB
                     LINK ${KORVEL_MINGW_ZLIB} ws2_32 crypt32 secur32 bcrypt advapi32 iphlpapi)
korvel_mingw_library(PkgConfig::SQLITE libsqlite3.a)
korvel_mingw_library(PkgConfig::RE2 libre2.a LINK Threads::Threads)
korvel_mingw_library(PkgConfig::LIBXML libxml2.a INCLUDE libxml2 DEFINE LIBXML_STATIC LINK ws2_32 bcrypt)

korvel_mingw_library(PkgConfig::HTTPLIB libcpp-httplib.a LINK ws2_32 crypt32)

find_path(KORVEL_MINGW_HEADERS nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KORVEL_MINGW_HEADERS})

# No OpenSSL on Windows: TLS is Schannel's inside libcurl, random numbers and
# digests are BCrypt's (platform/crypto.h). The names stay for the link lines.
add_library(OpenSSL::Crypto INTERFACE IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_LINK_LIBRARIES bcrypt)
add_library(OpenSSL::SSL INTERFACE IMPORTED GLOBAL)


# The program's resources (icon, version record, manifest) are compiled by
# windres; the build writes the project's VERSION into the record and the manifest.
enable_language(RC)
set(KORVEL_WINDOWS_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/windows)
set(KORVEL_WINDOWS_MANIFEST ${PROJECT_BINARY_DIR}/packaging/windows/korvel.manifest)
configure_file(${KORVEL_WINDOWS_PACKAGING}/korvel.manifest.in ${KORVEL_WINDOWS_MANIFEST} @ONLY)
configure_file(${KORVEL_WINDOWS_PACKAGING}/korvel.rc.in ${PROJECT_BINARY_DIR}/packaging/windows/korvel.rc @ONLY)
set(KORVEL_WINDOWS_RESOURCES ${PROJECT_BINARY_DIR}/packaging/windows/korvel.rc)
