# Test support: the Wine harness as a CTest fixture, and zembla_add_test()
# for one test executable per unit. GoogleTest and GoogleMock come from the
# third-party prefix (deps::gtest, deps::gmock).
enable_testing()
# Whoever starts ctest, the tests run in the locale of build/wine/locale.sh.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_SOURCE_DIR}/build/cmake/test_environment.cmake)

set(ZEMBLA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(ZEMBLA_WINE_WRAPPER ${CMAKE_BINARY_DIR}/wine-run)
configure_file(${CMAKE_SOURCE_DIR}/build/wine/run.sh.in ${ZEMBLA_WINE_WRAPPER}
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEMBLA_WINE_WRAPPER})
# The runner of the GoogleTest programs' tests: ZEMBLA_GTEST_RUN WRAPPER
# PROGRAM ARG... A program that ends with status 0 without GoogleTest's
# summary after its last case (ended from outside) fails its test.
set(ZEMBLA_GTEST_RUN ${CMAKE_SOURCE_DIR}/build/wine/gtest_run.sh)
find_program(ZEMBLA_PYTHON3 python3 NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_test(NAME gtest_run_selftest
         COMMAND ${ZEMBLA_PYTHON3}
                 ${CMAKE_SOURCE_DIR}/build/wine/gtest_run_test.py)
# The prefix's setup with Wine's tools standing in, failing on purpose.
add_test(NAME wine_prefix_steps_selftest
         COMMAND ${ZEMBLA_PYTHON3}
                 ${CMAKE_SOURCE_DIR}/build/wine/prefix_setup_test.py)
set_tests_properties(wine_prefix_steps_selftest PROPERTIES TIMEOUT 300)

# Wine 8 has no bcryptprimitives.dll; the test prefix gets a stand-in.
add_library(bcryptprimitives_stub SHARED build/wine/process_prng_stub.c)
set_target_properties(bcryptprimitives_stub PROPERTIES OUTPUT_NAME bcryptprimitives PREFIX "")
target_link_libraries(bcryptprimitives_stub PRIVATE bcrypt)
# Linked without debug information, so that its image has no CodeView record:
# lld writes one naming no PDB file, and for such a module Wine's dbghelp
# reads every file of the current folder and of system32 as a PDB; in a crash
# dump (which loads every module's symbols) that corrupted the crash handler's
# heap, depending on the bytes of the programs beside it.
target_link_options(bcryptprimitives_stub PRIVATE -s)

# The ready prefix, made once per build directory and never run in; the
# shared prefix of the test programs is a copy of it, and so is the prefix of
# its own that a program changing machine state gets (see zembla_add_test).
set(ZEMBLA_WINEPREFIX_TEMPLATE ${CMAKE_BINARY_DIR}/wineprefix-template)
set(ZEMBLA_OWN_PREFIXES ${CMAKE_BINARY_DIR}/wineprefixes)
add_test(NAME wine_prefix_setup
         COMMAND ${CMAKE_SOURCE_DIR}/build/wine/prefix.sh template
                 ${ZEMBLA_WINEPREFIX_TEMPLATE} ${ZEMBLA_WINEPREFIX}
                 $<TARGET_FILE:bcryptprimitives_stub>)
# docs/trying-the-metainstaller.md's commands as written, on the release
# build's metainstaller (its directory is known once deliverables.cmake is
# read), in a network of their own where one can be made: the release
# build's updater asks the production servers, which no test may reach.
function(_zembla_add_by_hand_test)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT ZEMBLA_DEPS_PREFIX)
    return()
  endif()
  add_test(NAME wine_prefix_by_hand_selftest
           COMMAND ${ZEMBLA_OWN_NETWORK}
                   ${CMAKE_SOURCE_DIR}/build/wine/metainstaller_by_hand_test.sh
                   ${CMAKE_SOURCE_DIR} ${ZEMBLA_RELEASE_BUILD_DIR})
  set_tests_properties(wine_prefix_by_hand_selftest PROPERTIES
    FIXTURES_REQUIRED release_deliverables
    RESOURCE_LOCK release_build_directory
    TIMEOUT 600)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zembla_add_by_hand_test)
add_test(NAME wine_prefix_teardown
         COMMAND ${CMAKE_SOURCE_DIR}/build/wine/prefix.sh teardown ${ZEMBLA_WINEPREFIX})
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
set_tests_properties(wine_prefix_teardown PROPERTIES FIXTURES_CLEANUP wine)

# zembla_own_prefix(TEST VAR): VAR is the command prefix that runs a test's
# command in a fresh copy of the ready prefix, ${ZEMBLA_OWN_PREFIXES}/TEST,
# with a server of its own that is stopped when the command ends, also when
# it fails or is killed at its time-out (build/wine/prefix.sh run; the test
# CAs of the tests' servers are trusted there as in the shared prefix); and
# VAR_DIR is that prefix, for a test that looks at the prefix's files.
function(zembla_own_prefix test_name var)
  set(${var} ${CMAKE_SOURCE_DIR}/build/wine/prefix.sh run
      ${ZEMBLA_WINEPREFIX_TEMPLATE} $<TARGET_FILE:winhttp_trust_test_ca>
      ${ZEMBLA_OWN_PREFIXES}/${test_name} -- PARENT_SCOPE)
  set(${var}_DIR ${ZEMBLA_OWN_PREFIXES}/${test_name} PARENT_SCOPE)
endfunction()

# The runner's self-test with a real program under Wine, ended from outside
# in a prefix of its own.
zembla_own_prefix(gtest_run_wine_selftest _gtest_run_prefix)
add_test(NAME gtest_run_wine_selftest
         COMMAND ${_gtest_run_prefix} ${ZEMBLA_PYTHON3}
                 ${CMAKE_SOURCE_DIR}/build/wine/gtest_run_test.py
                 --wine ${ZEMBLA_WINE_WRAPPER}
                 --program $<TARGET_FILE:base_unittests>)
set_tests_properties(gtest_run_wine_selftest PROPERTIES
                     FIXTURES_REQUIRED wine TIMEOUT 300)

# The runner started from a bare environment (no LANG, an empty HOME, no
# stdin): file names beyond ASCII still open under Wine.
add_test(NAME wine_clean_environment_selftest
         COMMAND ${ZEMBLA_GTEST_RUN}
                 ${CMAKE_SOURCE_DIR}/build/wine/clean_environment_test.sh
                 ${ZEMBLA_WINE_WRAPPER}
                 $<TARGET_FILE:zlib_zembla_unittests>
                 --gtest_filter=UnzipTest.ExtractsAnInfoZipArchive:ZipReaderTest.ReadsInfoZipArchiveFromAHandle)
set_tests_properties(wine_clean_environment_selftest PROPERTIES
                     FIXTURES_REQUIRED wine TIMEOUT 300)

# The test command's last line, which names the tests that needed a rerun,
# read from real ctest runs; and the build command's question to ninja of
# what is left to build.
add_test(NAME ctest_reruns_selftest
         COMMAND ${ZEMBLA_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/ctest_reruns_test.py
                 ${CMAKE_CTEST_COMMAND})
add_test(NAME ninja_pending_selftest
         COMMAND ${ZEMBLA_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/ninja_pending_test.py
                 ${CMAKE_COMMAND})
set_tests_properties(ctest_reruns_selftest ninja_pending_selftest PROPERTIES
                     TIMEOUT 300)

# The locks that name something beside a prefix, which two programs in
# prefixes of their own still share: the window tests' display. Every other
# lock of RESOURCE_LOCKS names machine state of the prefix (COM classes,
# services, tasks, install directories...): a program that names one runs in
# a prefix of its own instead, and needs no lock.
set(ZEMBLA_SHARED_RESOURCES ui_display)

# The port the test configuration's updater is built to ask, which a test that
# serves it with a local update service of its own (the end-to-end scenario's
# scopes, the maker's feature-flag cases) holds while it runs. Each end-to-end
# entry runs in a network of its own (ZEMBLA_OWN_NETWORK, the command prefix
# of build/wine/own_network.sh: its own loopback, where its service has the
# port to itself), and the feature-flag cases, which talk to the network test
# server too, serve it in the machine's network; so none of them waits for
# another. Where no network namespace can be made, they take turns instead
# (ZEMBLA_UPDATE_SERVICE_PORT_LOCK, the lock they then hold). A program whose
# updater only asks that port needs no lock either: while another serves it,
# its update check fails as it does when nobody does, and nothing those
# programs check depends on it.
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/build/wine/own_network.sh --check
                RESULT_VARIABLE _own_network_result OUTPUT_QUIET ERROR_QUIET)
if(_own_network_result EQUAL 0)
  set(ZEMBLA_OWN_NETWORK ${CMAKE_SOURCE_DIR}/build/wine/own_network.sh)
  set(ZEMBLA_UPDATE_SERVICE_PORT_LOCK)
else()
  message(STATUS "No network namespace here: the tests that serve the update "
                 "service's port take turns (lock update_service_port)")
  set(ZEMBLA_OWN_NETWORK)
  set(ZEMBLA_UPDATE_SERVICE_PORT_LOCK update_service_port)
endif()

# zembla_use_test_source_flags(TARGET): the target's C and C++ sources
# compile at ZEMBLA_TEST_SOURCE_OPTIMIZATION (the top-level CMakeLists.txt)
# in the test configuration, with its undefined-behaviour traps and
# container checks. Only for code that nothing shipped is built from: the
# test programs (no shipped source is one of theirs), the test support
# libraries, the helper programs, and zembla_test_main, whose precompiled
# header the test programs use (GCC refuses one made at another
# optimisation level).
function(zembla_use_test_source_flags name)
  target_compile_options(${name} PRIVATE
    "$<$<AND:$<CONFIG:Test>,$<COMPILE_LANGUAGE:CXX,C>>:${ZEMBLA_TEST_SOURCE_OPTIMIZATION}>")
endfunction()

# zembla_use_test_support_flags(): the test support libraries (every
# library named *_test_support), which only test programs link, and the
# helper programs compile as the test programs' own sources do. A helper
# program is every program of the tree that does not ship (no deliverable
# nor anything a deliverable links), is no test program (those link
# zembla_test_main and have the flags already) and is no benchmark (what
# links Google Benchmark keeps the configuration's level, as it times the
# code it is built with): the test children, test servers, fake installers,
# sample applications and tools that the tests run. The code they run of
# the tree comes from its libraries, which keep their level. Called once at
# the end of the top-level CMakeLists.txt, when every target and link
# exists.
function(zembla_use_test_support_flags)
  zembla_shipped_targets(shipped)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(target MATCHES "_test_support$")
        zembla_use_test_source_flags(${target})
      elseif(type STREQUAL "EXECUTABLE" AND NOT target IN_LIST shipped)
        get_target_property(links ${target} LINK_LIBRARIES)
        if(NOT links)
          set(links "")
        endif()
        if(NOT "zembla_test_main" IN_LIST links AND NOT "deps::benchmark" IN_LIST links
           AND NOT "deps::benchmark_main" IN_LIST links)
          zembla_use_test_source_flags(${target})
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()

# zembla_use_test_pch(TARGET): the test program's C++ sources use the
# precompiled GoogleTest header of zembla_test_main (base/test), so that
# gtest/gtest.h, which every test source includes and which takes longer to
# parse than most test sources themselves, is parsed once per build instead
# of once per source. Only GoogleTest is in it: no header of the tree and no
# Windows header, so a missing include of our own still fails the build, and
# the include check holds every user of GoogleTest to including it.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without it.
function(zembla_use_test_pch name)
  # Once every folder is read: zembla_test_main and sources that other
  # folders add may not exist yet. (A deferred call reads its variables when
  # it runs, hence EVAL.)
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL
                   _zembla_apply_test_pch [[${name}]])")
endfunction()

function(_zembla_apply_test_pch name)
  target_precompile_headers(${name} REUSE_FROM zembla_test_main)
  # GCC refuses a precompiled header made with other options (e.g. a
  # source's own -gdwarf-4), so a source with options of its own goes
  # without it.
  get_target_property(dir ${name} SOURCE_DIR)
  get_target_property(sources ${name} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${dir}/${source})
    endif()
    get_source_file_property(options ${source} TARGET_DIRECTORY ${name}
                             COMPILE_OPTIONS)
    get_source_file_property(flags ${source} TARGET_DIRECTORY ${name}
                             COMPILE_FLAGS)
    if(options OR flags)
      set_source_files_properties(${source} TARGET_DIRECTORY ${name}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  # The program's sources in batches (build/cmake/unity_build.cmake); CMake
  # keeps a source with options of its own out of them.
  zembla_use_test_unity_build(${name})
endfunction()

# zembla_add_test(NAME SOURCES src... [LIBS lib...] [SHARDS n] [ARGS arg...]
#                 [RESOURCE_LOCKS lock...])
# One test executable, run under Wine as one CTest test, or with SHARDS as n
# CTest tests NAME_shard_0 .. NAME_shard_<n-1> that each run their share of
# the cases (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), so that
# `ctest -j` spreads one large executable over the cores. ARGS go to every
# run, e.g. --gtest_repeat=2 --gtest_shuffle to prove that the cases repeat
# in one process in any order. RESOURCE_LOCKS names the machine state the
# cases change that other test programs (or other shards) also use, beyond
# what a test isolates for itself (e.g. the updater's install directory,
# its COM classes, services or tasks): such a program (each shard) runs in a
# prefix of its own (zembla_own_prefix), a copy of the ready prefix with a
# real registry, Service Control Manager and task folder that no other
# program sees, so it needs no lock; only the locks of
# ZEMBLA_SHARED_RESOURCES stay locks, and `ctest -j` never runs two tests
# holding the same one at once.
function(zembla_add_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;LIBS;ARGS;RESOURCE_LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/build/win/app_manifest.rc)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zembla_test_main)
  zembla_use_test_source_flags(${name})
  zembla_use_test_pch(${name})
  # The prefix set-up copies this DLL, so building any test builds it.
  add_dependencies(${name} bcryptprimitives_stub)
  set(environment "WINEPREFIX=${ZEMBLA_WINEPREFIX};WINEDEBUG=-all")
  set(locks)
  set(own_prefix OFF)
  foreach(lock IN LISTS ARG_RESOURCE_LOCKS)
    if(lock IN_LIST ZEMBLA_SHARED_RESOURCES)
      list(APPEND locks ${lock})
    else()
      set(own_prefix ON)
    endif()
  endforeach()
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    set(tests ${name})
  else()
    math(EXPR last "${ARG_SHARDS} - 1")
    set(tests)
    foreach(index RANGE ${last})
      list(APPEND tests ${name}_shard_${index})
    endforeach()
  endif()
  set(index 0)
  foreach(test IN LISTS tests)
    if(own_prefix)
      zembla_own_prefix(${test} run)
      add_test(NAME ${test}
               COMMAND ${run} ${ZEMBLA_GTEST_RUN} ${ZEMBLA_WINE_WRAPPER}
                       $<TARGET_FILE:${name}> ${ARG_ARGS})
      add_dependencies(${name} winhttp_trust_test_ca)
    else()
      add_test(NAME ${test}
               COMMAND ${ZEMBLA_GTEST_RUN} ${ZEMBLA_WINE_WRAPPER}
                       $<TARGET_FILE:${name}> ${ARG_ARGS})
    endif()
    set(test_environment "${environment}")
    if(NOT test STREQUAL name)
      list(APPEND test_environment
           GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${index})
    endif()
    set_tests_properties(${test} PROPERTIES
      FIXTURES_REQUIRED wine
      TIMEOUT 900
      ENVIRONMENT "${test_environment}")
    if(locks)
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()
