# Unity builds in the test configuration: the sources of what ships (the
# deliverables and every library of the tree they link) compile in batches
# (UNITY_BUILD), so the headers that the files of one target share are parsed
# once per batch instead of once per file.
#
# The release configuration compiles each of those again file by file with
# warnings as errors, so a batch cannot hide an include that one of its files
# lacks, nor a warning. The test programs' own sources compile in batches of
# their program too (zembla_use_test_unity_build), with the precompiled
# GoogleTest header; the test support libraries compile file by file.
#
# -DZEMBLA_UNITY_BUILD=OFF compiles the test configuration file by file.
set(_zembla_unity_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  set(_zembla_unity_default ON)
endif()
option(ZEMBLA_UNITY_BUILD "Compile the shipped and test sources of the test configuration in batches"
       ${_zembla_unity_default})
# A batch must not change what the tests test: a file-local helper of one
# file that another file of its batch names too would be a redefinition or,
# for a function, an overload that the other file's call could pick, and the
# tests would run other code than what ships. build/unity_clash_check.py
# --shipped checks every batch name by name (docs/build-times.md, "Clash
# checks and batches of 16"); run it after adding or moving a shipped source.
set(ZEMBLA_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")

# The sources that cannot join a batch, from the root of the tree, each with
# why. A file that defines a name at namespace scope (an anonymous namespace
# included) that another file of its target also defines goes here, unless
# one of the two can rename it (a file-local helper's new name changes
# nothing in the release configuration, which compiles file by file).
set(ZEMBLA_UNITY_EXCLUDED_SOURCES
  # kMicrosecondsPerSecond, as in time.cc.
  base/time/time_string_parser.cc
  base/time/time_win.cc
  # Here(), as in stack_sampling_profiler.cc.
  base/profiler/thread_group_profiler.cc
  # SampleRecord, as in persistent_histogram_allocator.cc.
  base/metrics/persistent_sample_map.cc
  # GCC 12 reports its SecurityDescriptorInfo's optional SIDs as maybe
  # uninitialised once the batch's other files are inlined into it.
  base/win/security_descriptor.cc
  # ThisVersion(), as in register_wake_task_work_item.cc.
  brisel/updater/win/setup/uninstall.cc
  # Here(), as in handle_inconsistent_apps_task.cc.
  brisel/updater/app/check_for_updates_task.cc
  brisel/updater/app/update_service_impl_impl.cc
  # Includes app_wakeall.h, whose kErrorNoInstallDirectory setup_errors.h
  # defines too.
  brisel/updater/app/app_wakeall.cc
  # An unnamed kUpdaterAppId beside updater::kUpdaterAppId.
  brisel/updater/configuration/event_logging_delegate.cc
  # kCallbackIds, as in update_service_internal_proxy_win.cc.
  brisel/updater/ipc/updater_callback.cc
  # ReadAt(), as in mojom_records.cc.
  brisel/updater/ipc/update_service_mojom.cc
  # g_time_limit_for_testing_us, as in action_handler.cc.
  brisel/updater/win/app_command_runner.cc
  # kSilentSwitch, as in installer.cc.
  brisel/updater/win/installer/relaunch.cc
  # HostToAscii must stay an archive member of its own: programs that link
  # url_ascii_hosts replace it, and a batch would bring it in beside theirs.
  url/host_idna.cc
  # kMaxDepth, as in protocol_parser_json.cc.
  components/update_client/protocol_serializer_json.cc
  # kUnionSize, as in validation_util.cc.
  mojo/public/cpp/bindings/value_serialization.cc
)

# zembla_use_unity_builds(): with ZEMBLA_UNITY_BUILD, turns unity builds on
# for the deliverables and the libraries they link. Called once at the end of
# the top-level CMakeLists.txt, when every target and link exists.
function(zembla_use_unity_builds)
  if(NOT ZEMBLA_UNITY_BUILD)
    return()
  endif()
  zembla_shipped_targets(shipped)
  set(count 0)
  foreach(target IN LISTS shipped)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${ZEMBLA_UNITY_BATCH_SIZE})
    # Two warnings a batch makes of what is right file by file, and which the
    # release configuration keeps as errors there: GCC takes every file of a
    # batch for a header, so a class of a file that holds a member of the
    # file's anonymous namespace looks like a header's (subobject-linkage);
    # and inlining across the files of a batch makes GCC 12 see
    # maybe-uninitialised values that no file shows on its own.
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>"
      "$<$<COMPILE_LANGUAGE:CXX,C>:-Wno-error=maybe-uninitialized>")
    zembla_set_listed_sources_property(${target} SKIP_UNITY_BUILD_INCLUSION
                                       ${ZEMBLA_UNITY_EXCLUDED_SOURCES})
    math(EXPR count "${count} + 1")
  endforeach()
  message(STATUS "Unity builds (batches of ${ZEMBLA_UNITY_BATCH_SIZE}) for ${count} shipped targets")
  # The quick form of the clash check, on every batch generated here (the
  # shipped targets' and the test programs'): no two files of a batch
  # declare file-local functions of one name, call one another's, or pass
  # on a macro (build/unity_names_check.py).
  add_test(NAME unity_names_check
           COMMAND ${ZEMBLA_PYTHON3} ${CMAKE_SOURCE_DIR}/build/unity_names_check.py
                   ${CMAKE_BINARY_DIR})
endfunction()

# The test programs' own sources, in batches of one program's sources
# (ZEMBLA_TEST_UNITY_BATCH_SIZE), so that the headers a program's tests
# share (the units they test, GoogleMock, the test support) are parsed once
# per batch. A batch must not change what a test does, so a source joins a
# batch only while no name it uses could be taken from another source of its
# program: none of them defines a name at namespace scope (an anonymous
# namespace included) that another defines or uses too, since in a batch
# that is a redefinition or, for a function, an overload that another
# source's call could pick. Such a clash is mended by a rename where one of
# the two names can say what its file means by it; else the source goes on
# ZEMBLA_TEST_UNITY_EXCLUDED_SOURCES with why; sources with options of their
# own stay file by file too. build/unity_clash_check.py --tests finds such
# clashes name by name (docs/build-times.md, "Clash checks and batches of
# 16").
set(ZEMBLA_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources per unity batch")
set(ZEMBLA_TEST_UNITY_EXCLUDED_SOURCES
  # Addr(), as in check_range_in_allocation_unittest.cc.
  allocator/allocator_shim_unittest.cc
  allocator/raw_ptr_unittest.cc
  # Addr(), NewRoot() and k2M, as in check_range_in_allocation_unittest.cc,
  # partition_stats_unittest.cc and partition_address_space_unittest.cc.
  allocator/partition_root_unittest.cc
  # Log() and g_log, as in thread_local_storage_unittest.cc.
  base/at_exit_unittest.cc
  # Bytes(), as in important_file_writer_unittest.cc.
  base/base64_unittest.cc
  base/files/file_unittest.cc
  base/files/temp_dir_scope_unittest.cc
  # Bytes() and Contents(), as in important_file_writer_unittest.cc.
  base/files/file_util_unittest.cc
  # Contents() and RunChild(), as in important_file_writer_unittest.cc and
  # launch_unittest.cc.
  base/metrics/persistent_histogram_file_unittest.cc
  # Counter, as in lazy_instance_helpers_unittest.cc.
  base/functional/bind_unittest.cc
  # Increment(), as in timer_unittest.cc.
  base/functional/callback_helpers_unittest.cc
  # Base and Derived, as in ref_counted_unittest.cc.
  base/memory/weak_ref_unittest.cc
  # kMax and Make(), as in persistent_histogram_allocator_unittest.cc and
  # persistent_memory_allocator_unittest.cc; FreshName(), as in one another.
  base/metrics/bucket_ranges_unittest.cc
  base/metrics/histogram_unittest.cc
  base/metrics/sample_vector_unittest.cc
  base/metrics/statistics_recorder_unittest.cc
  # Recorder, as in single_thread_task_executor_unittest.cc.
  base/observer_list_unittest.cc
  # kUntouched, as in launch_unittest.cc.
  base/process/kill_unittest.cc
  base/process/process_unittest.cc
  # kGenerous, as in waitable_event_unittest.cc.
  base/synchronization/condition_variable_unittest.cc
  # DeathRecorder, as in bind_post_task_unittest.cc.
  base/task/task_runner_unittest.cc
  # Flag, as in task_source_queue_unittest.cc.
  base/task/thread_pool/task_tracker_unittest.cc
  # Names test::ScopedLogCapture from base::internal, where a batch would
  # find the base::internal::test of another file first.
  base/task/thread_pool/thread_pool_impl_unittest.cc
  # Parse(), as in json_reader_unittest.cc.
  base/time/time_string_parser_unittest.cc
  # kBackground and kDetailed, as in partition_alloc_dump_provider_unittest.cc.
  base/trace_event/process_memory_dump_unittest.cc
  # Names test::GetTestChildPath from base::win, where a batch would find
  # the base::win::test of another file first.
  base/win/desktop_shell_unittest.cc
  # View(), as in scoped_variant_unittest.cc.
  base/win/scoped_bstr_unittest.cc
  # kKey, as in delete_reg_key_work_item_unittest.cc.
  brisel/installer/util/registry_key_backup_unittest.cc
  # ScopedHelperSlot, as in update_service_impl_unittest.cc.
  brisel/updater/app/app_unittest.cc
  # Logged(), as in update_service_impl_unittest.cc.
  brisel/updater/app/cleanup_task_unittest.cc
  # TestDataDir(), as in update_service_impl_impl_unittest.cc.
  brisel/updater/app/installer_unittest.cc
  # Bytes(), as in extended_file_transfer_unittest.cc.
  components/services/storage/public/cpp/filesystem/filesystem_impl_unittest.cc
  # Pattern, as in op_download_unittest.cc.
  components/update_client/background_downloader_win_unittest.cc
  components/update_client/url_fetcher_downloader_unittest.cc
  # Fixture, as in crx_verifier_unittest.cc.
  components/update_client/op_install_unittest.cc
  components/update_client/op_xz_unittest.cc
  components/update_client/operation_factory_impl_unittest.cc
  components/update_client/unpacker_unittest.cc
  components/update_client/update_client_factory_unittest.cc
  # TestOperationFactory, as in update_client_factory_unittest.cc.
  components/update_client/pipeline_unittest.cc
  # View(), as test/fixtures.h defines it (test::View), which the
  # disassembler tests take with a using-declaration.
  components/zucchini/byte_source_unittest.cc
  components/zucchini/patch_reader_unittest.cc
  # Bytes(), as in channel_unittest.cc.
  mojo/core/ipcz_driver/data_pipe_ring_unittest.cc
  # Record() and g_events, as in data_pipe_unittest.cc.
  mojo/core/ipcz_driver/mojo_trap_unittest.cc
  # Build() and DriverHandleOf(), which test/node_link_test.h defines too.
  mojo/core/ipcz_driver/node_handshake_unittest.cc
  # Serialized, as in data_pipe_unittest.cc.
  mojo/core/ipcz_driver/shared_buffer_unittest.cc
  # StatusOf(), as in router_transfer_unittest.cc.
  mojo/core/route_bypass_link_state_unittest.cc
  # PeerClosed(), Read() and Write(), as in
  # interface_endpoint_client_unittest.cc.
  mojo/public/cpp/bindings/multiplex_router_unittest.cc
  # Case, as in host_normalization_unittest.cc.
  url/path_normalization_unittest.cc
  url/url_normalization_unittest.cc
)

# zembla_use_test_unity_build(TARGET): with ZEMBLA_UNITY_BUILD, the test
# program's sources compile in batches. Called for each test program once
# every folder has added its sources (_zembla_apply_test_pch).
function(zembla_use_test_unity_build name)
  if(NOT ZEMBLA_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${ZEMBLA_TEST_UNITY_BATCH_SIZE})
  # GCC takes every file of a batch for a header, so a test fixture holding a
  # member of its file's anonymous namespace looks like a header's class; on
  # its own the file never warns so.
  target_compile_options(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>")
  zembla_set_listed_sources_property(${name} SKIP_UNITY_BUILD_INCLUSION
                                     ${ZEMBLA_TEST_UNITY_EXCLUDED_SOURCES})
endfunction()
