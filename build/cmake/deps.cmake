# Imported targets for the third-party libraries that scripts/build_deps.sh
# builds into ZEMBLA_DEPS_PREFIX. Headers come in as system includes (the
# default for imported targets), so project warnings do not fire on them.
#
# Targets: deps::crypto deps::simdutf deps::absl deps::protobuf_lite deps::re2 deps::zlib
# deps::minizip deps::brotlidec deps::lzma_sdk deps::icu
# deps::double_conversion deps::opentelemetry deps::gtest deps::gtest_main deps::gmock
# deps::gmock_main deps::benchmark deps::benchmark_main.
# ZEMBLA_PROTOC is the host protoc matching deps::protobuf_lite.

if(NOT EXISTS "${ZEMBLA_DEPS_PREFIX}/.complete")
  message(FATAL_ERROR
    "ZEMBLA_DEPS_PREFIX (${ZEMBLA_DEPS_PREFIX}) is not a complete library "
    "prefix: use the path that scripts/build_deps.sh prints last")
endif()

set(_deps_lib "${ZEMBLA_DEPS_PREFIX}/lib")
set(_deps_include "${ZEMBLA_DEPS_PREFIX}/include")

# _deps_static(name file [include-dir] [LINK items...] [DEFINES defs...])
function(_deps_static name file)
  cmake_parse_arguments(ARG "" "INCLUDE" "LINK;DEFINES" ${ARGN})
  if(NOT EXISTS "${_deps_lib}/${file}")
    message(FATAL_ERROR "${_deps_lib}/${file} is missing: rebuild the libraries")
  endif()
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE "${_deps_include}")
  endif()
  add_library(deps::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(deps::${name} PROPERTIES
    IMPORTED_LOCATION "${_deps_lib}/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${ARG_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}")
endfunction()

# BoringSSL's libcrypto (its socket BIOs use Winsock; randomness comes from
# ProcessPrng, which it loads from bcryptprimitives.dll at run time).
_deps_static(crypto libcrypto.a LINK ws2_32)
# simdutf: the base64 engine behind the SimdutfBase64Encode feature.
_deps_static(simdutf libsimdutf.a)

# Abseil: one target over all of its static libraries. Their mutual
# references do not follow one link order, so they form a rescanned group.
file(GLOB _absl_libs "${_deps_lib}/libabsl_*.a")
if(NOT _absl_libs)
  message(FATAL_ERROR "no Abseil libraries in ${_deps_lib}")
endif()
list(JOIN _absl_libs "," _absl_group)
add_library(deps::absl INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::absl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_deps_include}"
  INTERFACE_LINK_LIBRARIES "$<LINK_GROUP:RESCAN,${_absl_group}>;bcrypt;dbghelp;advapi32")

_deps_static(protobuf_lite libprotobuf-lite.a)
_deps_static(re2 libre2.a)
_deps_static(zlib libz.a)
_deps_static(minizip libminizip.a LINK deps::zlib)
_deps_static(brotlicommon libbrotlicommon-static.a)
_deps_static(brotlidec libbrotlidec-static.a LINK deps::brotlicommon)
# Its headers live in include/lzma_sdk: #include "lzma_sdk/7z.h".
_deps_static(lzma_sdk liblzma_sdk.a)
# ICU's common library with the trimmed data linked in (IDNA and the
# code-page converters the system uses; see scripts/deps/icu-data-filter.json).
_deps_static(icudata sicudt.a)
_deps_static(icu libsicuuc.a LINK deps::icudata advapi32
             DEFINES U_STATIC_IMPLEMENTATION)
_deps_static(double_conversion libdouble-conversion.a)

# opentelemetry-cpp: the logs SDK and the OTLP/HTTP log exporter on the lite
# protobuf runtime, without an HTTP client of its own (the updater gives it
# one). It has a prefix of its own (ZEMBLA_OPENTELEMETRY_PREFIX, which
# scripts/build_deps.sh prints), so that only its users see its include
# path. The libraries reference one another both ways, so they form a
# rescanned group; the definitions are those its installed API target sets.
if(NOT EXISTS "${ZEMBLA_OPENTELEMETRY_PREFIX}/lib/libopentelemetry_logs.a")
  message(FATAL_ERROR
    "ZEMBLA_OPENTELEMETRY_PREFIX (${ZEMBLA_OPENTELEMETRY_PREFIX}) is not the "
    "opentelemetry prefix: use the opentelemetry= line of scripts/build_deps.sh")
endif()
set(_otel_group)
foreach(_otel_lib exporter_otlp_http_log exporter_otlp_http_client
                  otlp_recordable otlp_common proto logs resources common
                  version)
  set(_otel_file "${ZEMBLA_OPENTELEMETRY_PREFIX}/lib/libopentelemetry_${_otel_lib}.a")
  if(NOT EXISTS "${_otel_file}")
    message(FATAL_ERROR "${_otel_file} is missing: rebuild the libraries")
  endif()
  list(APPEND _otel_group "${_otel_file}")
endforeach()
list(JOIN _otel_group "," _otel_group)
add_library(deps::opentelemetry INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::opentelemetry PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ZEMBLA_OPENTELEMETRY_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "$<LINK_GROUP:RESCAN,${_otel_group}>;deps::protobuf_lite"
  INTERFACE_COMPILE_DEFINITIONS
    "OPENTELEMETRY_ABI_VERSION_NO=1;ENABLE_OTLP_RETRY_PREVIEW;ENABLE_OTLP_GRPC_SSL_MTLS_PREVIEW")

_deps_static(gtest libgtest.a)
_deps_static(gtest_main libgtest_main.a LINK deps::gtest)
_deps_static(gmock libgmock.a LINK deps::gtest)
_deps_static(gmock_main libgmock_main.a LINK deps::gmock)
_deps_static(benchmark libbenchmark.a LINK shlwapi DEFINES BENCHMARK_STATIC_DEFINE)
_deps_static(benchmark_main libbenchmark_main.a LINK deps::benchmark)

# protoc of the host, of the same version as the lite runtime: generated
# code only compiles against its own runtime version.
find_program(ZEMBLA_PROTOC protoc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
execute_process(COMMAND "${ZEMBLA_PROTOC}" --version
                OUTPUT_VARIABLE _protoc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^libprotoc " "" _protoc_version "${_protoc_version}")
file(STRINGS "${ZEMBLA_DEPS_PREFIX}/share/deps/protobuf-version" _protobuf_version)
if(NOT _protoc_version STREQUAL _protobuf_version)
  message(FATAL_ERROR "protoc ${_protoc_version} (${ZEMBLA_PROTOC}) does not match "
                      "the protobuf runtime ${_protobuf_version}")
endif()

# mimalloc's source archive, a benchmark peer of allocator_benchmark only
# (never linked into the product). By default it is found in the shared
# third-party folder beside the checkout or beside the folder of worktrees,
# where scripts/build_deps.sh finds the other source archives
# (DEPS_THIRD_PARTY names another folder).
set(_mimalloc_archive "")
if(DEFINED ENV{DEPS_THIRD_PARTY})
  set(_third_party_candidates "$ENV{DEPS_THIRD_PARTY}")
else()
  set(_third_party_candidates "${CMAKE_SOURCE_DIR}/../shared/third_party"
                              "${CMAKE_SOURCE_DIR}/../../shared/third_party")
endif()
foreach(_third_party IN LISTS _third_party_candidates)
  if(EXISTS "${_third_party}/README.md"
     AND EXISTS "${_third_party}/mimalloc/mimalloc-src.tar.xz")
    get_filename_component(_mimalloc_archive
                           "${_third_party}/mimalloc/mimalloc-src.tar.xz"
                           ABSOLUTE)
    break()
  endif()
endforeach()
set(ZEMBLA_MIMALLOC_ARCHIVE "${_mimalloc_archive}" CACHE FILEPATH
    "mimalloc's source archive, for the allocator benchmark only")
# A build directory configured before the default existed cached it empty.
if(NOT ZEMBLA_MIMALLOC_ARCHIVE AND _mimalloc_archive)
  set_property(CACHE ZEMBLA_MIMALLOC_ARCHIVE PROPERTY VALUE
               "${_mimalloc_archive}")
endif()
