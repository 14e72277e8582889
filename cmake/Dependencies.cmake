# Third-party libraries, all from Debian packages (see scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url context)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(LIBMAGIC REQUIRED IMPORTED_TARGET libmagic)
pkg_check_modules(VIPS REQUIRED vips)
pkg_check_modules(GOBJECT REQUIRED IMPORTED_TARGET gobject-2.0)
# The journal loads libvips with its first thumbnail: it builds against the
# headers and links only GObject (for the objects libvips hands out).
add_library(Vips::headers INTERFACE IMPORTED)
set_target_properties(Vips::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VIPS_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "PkgConfig::GOBJECT;${CMAKE_DL_LIBS}")
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBJWT REQUIRED IMPORTED_TARGET libjwt)
pkg_check_modules(LIBUNWIND REQUIRED IMPORTED_TARGET libunwind)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(ICUUC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
# Emoji images: libpng, libjpeg-turbo and giflib decode them (giflib also
# encodes the animated ones).
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(GIF 5.2 REQUIRED)
# LevelDB's CMake config asks for snappy's development files; the shared
# library already links snappy, so take the library directly.
find_library(LEVELDB_LIBRARY leveldb REQUIRED)
find_path(LEVELDB_INCLUDE_DIR leveldb/db.h REQUIRED)
add_library(leveldb::leveldb UNKNOWN IMPORTED)
set_target_properties(leveldb::leveldb PROPERTIES IMPORTED_LOCATION ${LEVELDB_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${LEVELDB_INCLUDE_DIR})

# Boost.Asio/Beast are header-only; this target carries the include path and
# the definitions every user of them shares.
add_library(boost_net INTERFACE)
target_link_libraries(boost_net INTERFACE Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(boost_net INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# V8 10.2 from Debian's libnode, unpacked into deps/libnode by the install
# script. Debian builds it without pointer compression, so V8_COMPRESS_POINTERS
# stays undefined. Programs do not link the library: the scripting package
# opens it with the first V8 call (TERMINAL_LIBNODE_LIBRARY is its path)
# and carries stand-ins for its functions, so v8::headers is the include
# path alone.
set(TERMINAL_LIBNODE_DIR ${CMAKE_SOURCE_DIR}/deps/libnode/usr)
set(TERMINAL_LIBNODE_LIBRARY ${TERMINAL_LIBNODE_DIR}/lib/x86_64-linux-gnu/libnode.so.108)
if(NOT EXISTS ${TERMINAL_LIBNODE_LIBRARY})
  message(FATAL_ERROR "libnode not found in ${TERMINAL_LIBNODE_DIR}: run scripts/install-deps.sh")
endif()
add_library(v8::headers INTERFACE IMPORTED)
set_target_properties(v8::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TERMINAL_LIBNODE_DIR}/include/node)

# DuckDB 1.4.4's C API, unpacked into deps/duckdb by the install script
# (duckdb.h and libduckdb.so). The duck package loads the library when the
# first database opens (DuckDB::headers, with the library's path); a
# program that calls DuckDB itself links DuckDB::duckdb, whose rpath lets
# it find the library where it lies.
set(TERMINAL_DUCKDB_DIR ${CMAKE_SOURCE_DIR}/deps/duckdb)
if(NOT EXISTS ${TERMINAL_DUCKDB_DIR}/lib/libduckdb.so OR NOT EXISTS ${TERMINAL_DUCKDB_DIR}/include/duckdb.h)
  message(FATAL_ERROR "DuckDB not found in ${TERMINAL_DUCKDB_DIR}: run scripts/install-deps.sh")
endif()
add_library(DuckDB::duckdb SHARED IMPORTED)
set_target_properties(DuckDB::duckdb PROPERTIES
  IMPORTED_LOCATION ${TERMINAL_DUCKDB_DIR}/lib/libduckdb.so
  IMPORTED_SONAME libduckdb.so
  INTERFACE_INCLUDE_DIRECTORIES ${TERMINAL_DUCKDB_DIR}/include
  INTERFACE_LINK_OPTIONS "LINKER:-rpath,${TERMINAL_DUCKDB_DIR}/lib")
add_library(DuckDB::headers INTERFACE IMPORTED)
set_target_properties(DuckDB::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TERMINAL_DUCKDB_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS "TERMINAL_DUCKDB_LIBRARY=\"${TERMINAL_DUCKDB_DIR}/lib/libduckdb.so\""
  INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS})
