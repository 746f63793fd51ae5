# The deliverables: the programs and libraries that ship. A new deliverable
# target is named here.
set(ZEMBLA_DELIVERABLES updater Vantrel Morvish)

# The release configuration builds the deliverables and what they link,
# nothing else: test programs, their helpers and libraries that nothing
# shipped links yet are left out of `all` (they still build on request,
# e.g. `cmake --build out/release --target base_unittests`), so the tree is
# not compiled twice. Everything that ships is still compiled there, file by
# file, with the project's warnings as errors. Not in unity batches: a batch
# hides an include one of its files lacks and lets one file's call take
# another's file-local function, and, one archive member for eight files,
# it links what a deliverable keeps out (BoringSSL and ICU came back into
# Morvish.dll); the test configuration's batches rely on this check
# (docs/build-times.md, "The release configuration's CPU").
set(_zembla_only_deliverables_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(_zembla_only_deliverables_default ON)
endif()
option(ZEMBLA_ONLY_DELIVERABLES "Build only the deliverables by default"
       ${_zembla_only_deliverables_default})

# zembla_build_only_deliverables(): with ZEMBLA_ONLY_DELIVERABLES, takes
# every other target of the tree out of `all`. Called once at the end of the
# top-level CMakeLists.txt, when every target exists.
function(zembla_build_only_deliverables)
  if(NOT ZEMBLA_ONLY_DELIVERABLES)
    return()
  endif()
  set(found "")
  _zembla_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    if(target IN_LIST ZEMBLA_DELIVERABLES)
      list(APPEND found ${target})
    else()
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(WARNING "none of the deliverables (${ZEMBLA_DELIVERABLES}) is a target")
  endif()
  message(STATUS "Building the deliverables only: ${found}")
endfunction()

# What ships carries only the code and data it reaches (release
# configuration): every function and variable gets a section of its own,
# marked COMDAT by the assembler step of scripts/deps/section_comdat (GCC
# marks only inline functions and templates so on Windows, and a PE linker
# collects nothing else), and lld (GCC's linker spec replaced by
# build/lld.specs) drops the sections nothing reaches, each with its unwind
# entries. GNU ld 2.40 cannot: its script for 64-bit PE keeps every .pdata
# section, and each names its function. The third-party libraries are built
# the same way (scripts/deps/mingw64.cmake); every configuration links
# with lld (the top-level CMakeLists.txt).
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  # The tree's file-local functions and variables get COMDAT sections too
  # (lld keys them to their own object). The step's digest, as a missing
  # include folder of the assembler's, keeps ccache from handing back
  # objects of an earlier step (scripts/deps/mingw64.cmake). No object
  # carries the compiler's ident (32 bytes of .rdata$zzz each, which the
  # linker keeps), as in the libraries.
  set(_zembla_comdat ${CMAKE_SOURCE_DIR}/scripts/deps/section_comdat)
  file(SHA256 ${_zembla_comdat}/zembla-comdat-as _zembla_comdat_digest)
  string(SUBSTRING ${_zembla_comdat_digest} 0 12 _zembla_comdat_digest)
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX,C>:-fno-ident;-ffunction-sections;-fdata-sections;-B${_zembla_comdat}/;-specs=${_zembla_comdat}/comdat-with-local.specs;-Wa,-I/section-comdat-${_zembla_comdat_digest}>")
endif()

# What ships is compiled for size where speed does not suffer. The hot
# paths stay at -O3: at -O2 URL canonicalisation, for one, takes a quarter
# to two fifths more time (docs/deliverable-sizes.md has the benchmarks).
# The folders below hold code off those paths (setup, the modes, policy,
# configuration, the COM glue, the metainstaller and the custom actions;
# base's system information, DPI awareness and window classes; the named
# system lock), which no benchmark measures and which runs once per process or per
# update: it is compiled with -Os. The folders with a benchmark of their
# own (the application server, the window code, the out-of-process
# services, the archive unpacking, the telemetry logger) keep -O3, and so
# do the maker's components below the benchmarked preferences, zip
# extraction and IPC channels (the envelope, extended files, secure keys,
# feature flags).
set(ZEMBLA_SIZE_OPTIMISED_FOLDERS brisel ferrow base/system
    components/named_system_lock)
set(ZEMBLA_SPEED_OPTIMISED_FOLDERS
    brisel/updater/app brisel/updater/ipc brisel/updater/win/ui
    brisel/updater/out_of_process brisel/installer/util ferrow/updater
    ferrow/common ferrow/components)

# Whole targets of the speed-optimised folders that no benchmark reaches:
# the modes (install, update, uninstall, wake...), run once per process, and
# the install's window controller, once per install.
set(ZEMBLA_SIZE_OPTIMISED_TARGETS updater_modes updater_install_controller)

# Sources of targets that mix hot and cold code (paths from the top of the
# tree), compiled with -Os while the rest of their target keeps -O3. Each
# runs once per process, per update or on a failure, and no benchmark's
# timed loop calls it:
# - base: the command line's parser, the CPU probe, the environment, the
#   logging configuration, crash keys and annotations, dumps without
#   crashing, the symbolised stack-trace writer, and the Windows security,
#   token, version and ETW-registration helpers. The hot ones stay: stack
#   capture (the handle verifier), the registry (read by each paint of the
#   progress bar), BSTRs and variants (each COM GetVersion), the object
#   type and access queries (each handle a message carries) and the ETW
#   log provider (each log line).
# - the WinHTTP fetcher's proxy configuration and its error texts; the
#   fetcher itself carries the whole update's download.
# - the update client apart from what its benchmarks time: the answer's
#   parser, the request signing and response validation, CRX3 verification,
#   the download and the unpacking stay at -O3; the front, its tasks, the
#   engine, the update checker, the request records, their JSON form and
#   sender, the persisted data, the pings, the CRX cache, the pipeline and
#   its install, patch, xz and space-check operations, the BITS downloader
#   and the action runner (once per update check or per application) get
#   -Os.
# - the updater's periodic tasks, the application installer, the error
#   texts and the component listing, and the COM server's policy status
#   objects (read once per query of an administrator's tool); the update
#   service's implementation, the rest of the application server and the
#   out-of-process workers stay.
# - the COM client's callback objects (a few calls per update); the client
#   itself, which the COM benchmark's GetVersion runs through, stays.
# - the installer's work items (setup's copies, moves and registry
#   changes); the archive unpacking and its file writers stay.
set(ZEMBLA_SIZE_OPTIMISED_SOURCES
    base/command_line.cc
    base/cpu.cc
    base/environment.cc
    base/logging_settings.cc
    base/debug/crash_annotation.cc
    base/debug/crash_key_backend.cc
    base/debug/crash_logging.cc
    base/debug/dump_without_crashing.cc
    base/debug/gdi_debug_util_win.cc
    base/debug/stack_trace_symbolized.cc
    base/debug/symbol_resolver.cc
    base/win/access_token.cc
    base/win/desktop_shell.cc
    base/win/event_trace_provider.cc
    base/win/guid_string.cc
    base/win/i18n.cc
    base/win/pe_image.cc
    base/win/power_throttling.cc
    base/win/security_descriptor.cc
    base/win/sid.cc
    base/win/user_account_control.cc
    base/win/windows_version.cc
    components/winhttp/net_util.cc
    components/winhttp/proxy_configuration.cc
    components/update_client/action_runner.cc
    components/update_client/background_downloader_win.cc
    components/update_client/cancellation.cc
    components/update_client/component.cc
    components/update_client/component_impl.cc
    components/update_client/configurator.cc
    components/update_client/crx_cache.cc
    components/update_client/crx_component.cc
    components/update_client/crx_downloader_factory.cc
    components/update_client/crx_update_item.cc
    components/update_client/delta_patch_operation.cc
    components/update_client/download_file_name.cc
    components/update_client/event_ping.cc
    components/update_client/op_install.cc
    components/update_client/op_space_check.cc
    components/update_client/op_xz.cc
    components/update_client/operation_factory_impl.cc
    components/update_client/persisted_data.cc
    components/update_client/ping_manager.cc
    components/update_client/pipeline.cc
    components/update_client/protocol_request.cc
    components/update_client/protocol_serializer_json.cc
    components/update_client/request_sender.cc
    components/update_client/task_check_for_update.cc
    components/update_client/task_send_ping.cc
    components/update_client/task_update.cc
    components/update_client/update_checker.cc
    components/update_client/update_client_errors.cc
    components/update_client/update_client_factory.cc
    components/update_client/update_client_impl.cc
    components/update_client/update_client_metrics.cc
    components/update_client/update_engine.cc
    brisel/updater/app/auto_run_on_os_upgrade_task.cc
    brisel/updater/app/check_for_updates_task.cc
    brisel/updater/app/cleanup_task.cc
    brisel/updater/app/error_to_text.cc
    brisel/updater/app/get_components.cc
    brisel/updater/app/handle_inconsistent_apps_task.cc
    brisel/updater/app/installer.cc
    brisel/updater/app/offline_crx_xz_installer.cc
    brisel/updater/app/periodic_task.cc
    brisel/updater/app/remove_uninstalled_apps_task.cc
    brisel/updater/app/server/win/policy_status_impl.cc
    brisel/updater/ipc/updater_callback.cc
    brisel/installer/util/bound_callback_work_item.cc
    brisel/installer/util/copy_tree_work_item.cc
    brisel/installer/util/create_dir_work_item.cc
    brisel/installer/util/create_reg_key_work_item.cc
    brisel/installer/util/delete_file_tree_work_item.cc
    brisel/installer/util/delete_reg_key_work_item.cc
    brisel/installer/util/delete_reg_value_work_item.cc
    brisel/installer/util/duplicate_tree_detector.cc
    brisel/installer/util/install_service_work_item.cc
    brisel/installer/util/install_service_work_item_impl.cc
    brisel/installer/util/move_tree_work_item.cc
    brisel/installer/util/registry_key_backup.cc
    brisel/installer/util/registry_util.cc
    brisel/installer/util/set_reg_value_work_item.cc
    brisel/installer/util/work_item.cc
    brisel/installer/util/work_item_list.cc)

function(_zembla_under path folders result)
  set(found FALSE)
  foreach(folder IN LISTS folders)
    if(path STREQUAL folder OR path MATCHES "^${folder}/")
      set(found TRUE)
    endif()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# zembla_compile_for_size(): gives -Os (after the configuration's -O3, so it
# wins) to the release targets of the size-optimised folders and of
# ZEMBLA_SIZE_OPTIMISED_TARGETS, and to the sources of
# ZEMBLA_SIZE_OPTIMISED_SOURCES in the other release targets. Benchmarks and
# test programs keep their flags. A named target or source that no release
# target has fails the configure, so a rename does not quietly bring -O3
# back. Called once at the end of the top-level CMakeLists.txt, when every
# target exists.
function(zembla_compile_for_size)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  set(for_size "$<$<COMPILE_LANGUAGE:CXX,C>:-Os>")
  set(targets_found "")
  set(sources_found "")
  _zembla_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "(_benchmark|_unittests|_test_support|test)")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${dir})
    _zembla_under("${dir}" "${ZEMBLA_SIZE_OPTIMISED_FOLDERS}" size)
    _zembla_under("${dir}" "${ZEMBLA_SPEED_OPTIMISED_FOLDERS}" speed)
    if(target IN_LIST ZEMBLA_SIZE_OPTIMISED_TARGETS)
      list(APPEND targets_found ${target})
      set(size TRUE)
      set(speed FALSE)
    endif()
    if(size AND NOT speed)
      set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS
                   "${for_size}")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}
                 NORMALIZE OUTPUT_VARIABLE path)
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
      if(relative IN_LIST ZEMBLA_SIZE_OPTIMISED_SOURCES)
        list(APPEND sources_found ${relative})
        set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND
                     PROPERTY COMPILE_OPTIONS "${for_size}")
      endif()
    endforeach()
  endforeach()
  foreach(target IN LISTS ZEMBLA_SIZE_OPTIMISED_TARGETS)
    if(NOT target IN_LIST targets_found)
      message(FATAL_ERROR "ZEMBLA_SIZE_OPTIMISED_TARGETS: ${target} is no release target")
    endif()
  endforeach()
  foreach(source IN LISTS ZEMBLA_SIZE_OPTIMISED_SOURCES)
    if(NOT source IN_LIST sources_found)
      message(FATAL_ERROR "ZEMBLA_SIZE_OPTIMISED_SOURCES: ${source} is in no release target outside the size-optimised folders")
    endif()
  endforeach()
endfunction()

# zembla_ship_deliverable(TARGET): the deliverable gets a linker map beside
# it (NAME.map, with lld also NAME.symbols.map; the size report reads them)
# and ships without its symbol table and debug sections: they move into
# NAME.debug beside it in the build directory, which the shipped file names
# in its .gnu_debuglink section, so a crash address resolves from the build
# directory (addr2line or gdb on the .debug file). Called in the folder that
# makes the target; the metainstaller packs the updater after this step, so
# its archive holds the stripped program.
function(zembla_ship_deliverable target)
  target_link_options(${target} PRIVATE
    "-Wl,-Map=$<TARGET_FILE:${target}>.map")
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # lld's map names a member without its archive; its symbol map names
    # both, for each symbol (the size report reads the two together).
    target_link_options(${target} PRIVATE
      "-Wl,--Xlink=-map:$<TARGET_FILE:${target}>.symbols.map")
    # lld takes a symbol from the first archive of the command line that
    # defines it, wherever the reference is; the tree's objects carry COMDAT
    # copies of libstdc++'s string members, so with libstdc++ last a call to
    # one of them brought in a whole member of the tree (and what its
    # initialisers reach: BoringSSL and ICU in Morvish.dll). libstdc++ goes
    # first, after the allocator, whose operators and C runtime functions
    # the shim must supply (GNU ld takes them from it by the --undefined of
    # its link options).
    target_link_options(${target} PRIVATE $<TARGET_FILE:allocator>
                        -Wl,-Bstatic,-lstdc++)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
            $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY}
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    COMMENT "Moving the debug information of ${target} beside it"
    VERBATIM)
  set_property(TARGET ${target} PROPERTY ZEMBLA_SHIPPED TRUE)
endfunction()

# zembla_finish_deliverables(): applies -Os to the code off the hot paths;
# every deliverable must have gone through
# zembla_ship_deliverable. Called once at the end of the top-level
# CMakeLists.txt, when every target exists.
function(zembla_finish_deliverables)
  zembla_compile_for_size()
  foreach(target IN LISTS ZEMBLA_DELIVERABLES)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(shipped ${target} ZEMBLA_SHIPPED)
    if(NOT shipped)
      message(FATAL_ERROR "deliverable ${target}: call zembla_ship_deliverable(${target})")
    endif()
  endforeach()
endfunction()

# The size budget of each deliverable, checked in the test configuration
# against the release configuration's files (what ships): the test
# deliverable_sizes fails with the figure of a deliverable grown past its
# budget (build/deliverable_budgets.txt) or shipped with its debug
# information. Its fixture builds the deliverables in the release build
# directory first (configuring it on a fresh clone; a no-op after
# scripts/build.sh, as in CI).
set(ZEMBLA_RELEASE_BUILD_DIR "${CMAKE_SOURCE_DIR}/out/release" CACHE PATH
    "The release build directory whose deliverables the size test checks")
function(zembla_add_deliverable_size_test)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT ZEMBLA_DEPS_PREFIX)
    return()
  endif()
  find_program(ZEMBLA_PYTHON3 python3 NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  # On a fresh clone the release build runs beside the tests, which mostly
  # wait under Wine: at the lowest priority it takes only the cores they
  # leave idle, so they run as they would alone.
  find_program(ZEMBLA_NICE nice NO_CMAKE_FIND_ROOT_PATH)
  set(nice "")
  if(ZEMBLA_NICE)
    set(nice ${ZEMBLA_NICE} -n 19)
  endif()
  add_test(NAME deliverable_release_build
           COMMAND ${nice} ${CMAKE_COMMAND}
                   -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DBUILD_DIR=${ZEMBLA_RELEASE_BUILD_DIR}
                   -DTOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
                   -DDEPS_PREFIX=${ZEMBLA_DEPS_PREFIX}
                   -DOPENTELEMETRY_PREFIX=${ZEMBLA_OPENTELEMETRY_PREFIX}
                   "-DTARGETS=${ZEMBLA_DELIVERABLES}"
                   -P ${CMAKE_SOURCE_DIR}/build/cmake/build_release_deliverables.cmake)
  # A fresh clone's release build takes a while on a loaded machine; with no
  # timings yet, the cost starts it first.
  set_tests_properties(deliverable_release_build PROPERTIES
    FIXTURES_SETUP release_deliverables TIMEOUT 5400 COST 100000
    RESOURCE_LOCK release_build_directory)
  set(files "")
  foreach(target IN LISTS ZEMBLA_DELIVERABLES)
    # The release build lays its files out as this one does.
    list(APPEND files
      "${target}=${ZEMBLA_RELEASE_BUILD_DIR}/$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,${CMAKE_BINARY_DIR}>")
  endforeach()
  add_test(NAME deliverable_sizes
           COMMAND ${ZEMBLA_PYTHON3} ${CMAKE_SOURCE_DIR}/build/deliverable_sizes.py
                   check --budgets ${CMAKE_SOURCE_DIR}/build/deliverable_budgets.txt
                   ${files})
  set_tests_properties(deliverable_sizes PROPERTIES
    FIXTURES_REQUIRED release_deliverables
    RESOURCE_LOCK release_build_directory)
  add_test(NAME deliverable_sizes_selftest
           COMMAND ${ZEMBLA_PYTHON3} ${CMAKE_SOURCE_DIR}/build/deliverable_sizes_test.py)
endfunction()
