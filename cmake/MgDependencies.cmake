# Every dependency comes from Debian's packages (scripts/setup installs them),
# except SQLCipher 4, whose amalgamation scripts/setup generates into MG_DEPS_DIR,
# and libcurl, which scripts/setup builds there from Debian's source package with
# only HTTP(S) over OpenSSL, HTTP/2 and gzip (a static library: the system's
# brings two dozen shared libraries the agent never uses).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG QUIET PATHS "${MG_DEPS_DIR}/curl" NO_DEFAULT_PATH)
if(NOT CURL_FOUND)
  message(FATAL_ERROR "libcurl not found in ${MG_DEPS_DIR}/curl: run scripts/setup")
endif()
find_package(fmt CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(MG_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(nlohmann_json 3 CONFIG REQUIRED)  # test oracle and benchmark yardstick only

# SQLCipher: compiled once at -O2, never instrumented, without warnings. It
# and its shell are the only C sources: the sanitizer configuration gives C
# the optimised configuration's flags (CMakePresets.json), so that the
# compiler cache builds them once for both.
set(MG_SQLCIPHER_DIR "${MG_DEPS_DIR}/sqlcipher")
if(EXISTS "${MG_SQLCIPHER_DIR}/sqlite3.c")
  add_library(sqlcipher STATIC EXCLUDE_FROM_ALL "${MG_SQLCIPHER_DIR}/sqlite3.c")
  set_source_files_properties("${MG_SQLCIPHER_DIR}/sqlite3.c" PROPERTIES
    COMPILE_OPTIONS "-O2;-w;-fno-sanitize=all")
  set_target_properties(sqlcipher PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
  target_include_directories(sqlcipher SYSTEM PUBLIC "${MG_SQLCIPHER_DIR}")
  target_compile_definitions(sqlcipher
    PUBLIC SQLITE_HAS_CODEC
    PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_THREADSAFE=1 SQLITE_DEFAULT_FOREIGN_KEYS=1
            SQLITE_TEMP_STORE=3 SQLITE_USE_URI=1 SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS5
            SQLITE_ENABLE_RTREE SQLITE_ENABLE_STAT4 SQLITE_ENABLE_DBSTAT_VTAB
            SQLITE_ENABLE_COLUMN_METADATA SQLCIPHER_OMIT_DEFAULT_LOGGING
            SQLITE_OMIT_LOAD_EXTENSION NDEBUG)
  target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads m)

  # The library's own command-line shell, for tests that read the agent's
  # encrypted database with its key. Third-party code like the library: -O2,
  # no warnings, never instrumented (nor linked to a sanitizer runtime).
  if(EXISTS "${MG_SQLCIPHER_DIR}/shell.c")
    add_executable(sqlcipher-shell EXCLUDE_FROM_ALL "${MG_SQLCIPHER_DIR}/shell.c")
    set_source_files_properties("${MG_SQLCIPHER_DIR}/shell.c" PROPERTIES
      COMPILE_OPTIONS "-O2;-w;-fno-sanitize=all")
    set_target_properties(sqlcipher-shell PROPERTIES C_STANDARD 11 LINK_OPTIONS "")
    # The shell must leave out what the library leaves out.
    target_compile_definitions(sqlcipher-shell PRIVATE SQLITE_OMIT_LOAD_EXTENSION NDEBUG)
    target_link_libraries(sqlcipher-shell PRIVATE sqlcipher)
  else()
    message(FATAL_ERROR "SQLCipher shell source not found in ${MG_SQLCIPHER_DIR}: run scripts/setup")
  endif()
else()
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${MG_SQLCIPHER_DIR}: run scripts/setup")
endif()
