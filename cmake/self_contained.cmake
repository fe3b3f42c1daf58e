# The self-contained build of the tool (UPDATE_SELF_CONTAINED): one
# executable that needs nothing of its host but the C library, so that the
# release archive runs on any x86-64 Linux server, whatever is installed there.
#
# It defines the targets the library links under the names the development
# build gets from find_package and pkg-config, each from a static archive:
#   - libcurl, libzip and libgit2, compiled here from Debian's source packages
#     (which scripts/bootstrap fetches into UPDATE_DEBIAN_SOURCES) with only
#     what the tool uses: HTTP and HTTPS; stored and deflated archives; the
#     text merge. Debian's own libcurl.a and libgit2.a carry every protocol
#     and transport and with them Kerberos, LDAP, RTMP, SSH and another TLS
#     library, and Debian ships no static libzip;
#   - OpenSSL, http-parser, yaml-cpp, expat and zlib from the static
#     archives of their -dev packages;
#   - fmt and toml++ compiled in from their headers.
# libstdc++ and libgcc are linked in too. The notices of everything linked in
# travel in the archive (see packaging.cmake).

if(UPDATE_BUILD_TESTS)
  message(FATAL_ERROR "UPDATE_SELF_CONTAINED builds the tool alone: configure with -DUPDATE_BUILD_TESTS=OFF")
endif()

set(UPDATE_DEBIAN_SOURCES "/var/cache/kavo-update/debian-sources" CACHE PATH
    "Folder of the Debian source packages of curl, libzip and libgit2 that the self-contained build compiles")
find_program(UPDATE_DPKG_SOURCE dpkg-source REQUIRED)
include(ExternalProject)

set(UPDATE_BUNDLED_PREFIX ${CMAKE_BINARY_DIR}/self-contained)
set(_update_bundled_install ${UPDATE_BUNDLED_PREFIX}/install)
file(MAKE_DIRECTORY ${_update_bundled_install}/include)

# The build folder and the sources never show in what is compiled, so that two
# builds from scratch give the same bytes.
set(_update_bundled_c_flags
    "-O2 -ffile-prefix-map=${UPDATE_BUNDLED_PREFIX}=self-contained -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
set(_update_bundled_cmake_args
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS_RELEASE=${_update_bundled_c_flags} -DNDEBUG"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_INSTALL_PREFIX=${_update_bundled_install}
    -DCMAKE_INSTALL_LIBDIR=lib)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND _update_bundled_cmake_args -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# update_bundled_library(<target> <Debian source package> <archive> <cmake settings...>):
# unpacks the newest version of the source package found (with Debian's
# patches applied), builds it and installs the archive below
# UPDATE_BUNDLED_PREFIX; the source tree keeps debian/copyright for the notice.
function(update_bundled_library target package archive)
  file(GLOB _dsc "${UPDATE_DEBIAN_SOURCES}/${package}_*.dsc")
  if(NOT _dsc)
    message(FATAL_ERROR "no Debian source package of ${package} in '${UPDATE_DEBIAN_SOURCES}': "
                        "scripts/bootstrap fetches it")
  endif()
  list(SORT _dsc COMPARE NATURAL)
  list(GET _dsc -1 _dsc)
  set(_tree ${UPDATE_BUNDLED_PREFIX}/${package}/tree)
  ExternalProject_Add(${target}
    PREFIX ${UPDATE_BUNDLED_PREFIX}/${package}
    SOURCE_DIR ${_tree}
    DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf ${_tree}
      COMMAND ${UPDATE_DPKG_SOURCE} --no-copy -x ${_dsc} ${_tree}
    UPDATE_COMMAND ""
    CMAKE_ARGS ${_update_bundled_cmake_args} ${ARGN}
    BUILD_BYPRODUCTS ${_update_bundled_install}/lib/${archive}
    LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
  set(UPDATE_BUNDLED_NOTICE_${package} ${_tree}/debian/copyright PARENT_SCOPE)
endfunction()

update_bundled_library(update_bundled_curl curl libcurl.a
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF
  # The tool names the trusted CAs itself (service/trust_store); OpenSSL's
  # configuration file is the host's, written for another OpenSSL.
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON)
update_bundled_library(update_bundled_libzip libzip libzip.a
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF
  -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF
  # Its random source then reads the kernel's, as glibc before 2.36 offers.
  -DHAVE_ARC4RANDOM=OFF
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)
# Only the text merge and its diff are used: no transport, TLS or SSH.
update_bundled_library(update_bundled_libgit2 libgit2 libgit2.a
  -DBUILD_TESTS=OFF -DBUILD_CLI=OFF -DUSE_SSH=OFF -DUSE_HTTPS=OFF -DUSE_GSSAPI=OFF -DUSE_NTLMCLIENT=OFF
  -DUSE_HTTP_PARSER=system -DREGEX_BACKEND=regcomp -DUSE_SHA1=CollisionDetection -DUSE_SHA256=Builtin)

# A static archive of a -dev package, by its file name.
function(update_static_archive variable name)
  find_library(${variable} NAMES lib${name}.a NO_CACHE REQUIRED)
  set(${variable} ${${variable}} PARENT_SCOPE)
endfunction()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
update_static_archive(_update_zlib z)
add_library(update_bundled_zlib INTERFACE)
target_link_libraries(update_bundled_zlib INTERFACE ${_update_zlib})

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${_update_bundled_install}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${_update_bundled_install}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;update_bundled_zlib;Threads::Threads")
add_dependencies(CURL::libcurl update_bundled_curl)

add_library(PkgConfig::LIBZIP STATIC IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES
  IMPORTED_LOCATION ${_update_bundled_install}/lib/libzip.a
  INTERFACE_INCLUDE_DIRECTORIES ${_update_bundled_install}/include
  INTERFACE_LINK_LIBRARIES update_bundled_zlib)
add_dependencies(PkgConfig::LIBZIP update_bundled_libzip)

add_library(PkgConfig::LIBGIT2 STATIC IMPORTED)
update_static_archive(_update_http_parser http_parser)
set_target_properties(PkgConfig::LIBGIT2 PROPERTIES
  IMPORTED_LOCATION ${_update_bundled_install}/lib/libgit2.a
  INTERFACE_INCLUDE_DIRECTORIES ${_update_bundled_install}/include
  INTERFACE_LINK_LIBRARIES "${_update_http_parser};update_bundled_zlib;Threads::Threads")
add_dependencies(PkgConfig::LIBGIT2 update_bundled_libgit2)

update_static_archive(_update_yaml_cpp yaml-cpp)
add_library(yaml-cpp STATIC IMPORTED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${_update_yaml_cpp})

update_static_archive(_update_expat expat)
add_library(PkgConfig::EXPAT STATIC IMPORTED)
set_target_properties(PkgConfig::EXPAT PROPERTIES IMPORTED_LOCATION ${_update_expat})

add_library(PkgConfig::TOMLPLUSPLUS INTERFACE IMPORTED)
set_target_properties(PkgConfig::TOMLPLUSPLUS PROPERTIES INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

# The notices of the libraries linked in: Debian's copyright file of each
# package, and those of the two source packages compiled here.
set(UPDATE_BUNDLED_NOTICES
    libssl-dev:OpenSSL libhttp-parser-dev:http-parser zlib1g-dev:zlib libyaml-cpp-dev:yaml-cpp
    libexpat1-dev:expat libfmt-dev:fmt libtomlplusplus-dev:tomlplusplus gcc-12-base:libstdc++)
