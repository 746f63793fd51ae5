# Unity builds in the test configuration: the sources of what ships (the
# deliverables and every library of the tree they link) compile in batches
# (UNITY_BUILD), so the headers that the files of one target share are parsed
# once per batch instead of once per file.
#
# Only those sources: the release configuration compiles each of them again
# file by file with warnings as errors, so a batch cannot hide an include
# that one of its files lacks, nor a warning. Test sources and the test
# support libraries compile file by file everywhere.
#
# -DZEMBLA_UNITY_BUILD=OFF compiles the test configuration file by file too.
set(_zembla_unity_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  set(_zembla_unity_default ON)
endif()
option(ZEMBLA_UNITY_BUILD "Compile the shipped sources of the test configuration in batches"
       ${_zembla_unity_default})
set(ZEMBLA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# The sources that cannot join a batch, from the root of the tree, each with
# why. A file that defines a name at namespace scope (an anonymous namespace
# included) that another file of its target also defines goes here, unless
# one of the two can rename it.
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
  set(shipped "")
  set(pending "")
  foreach(target IN LISTS ZEMBLA_DELIVERABLES)
    if(TARGET ${target})
      list(APPEND pending ${target})
    endif()
  endforeach()
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST shipped)
      continue()
    endif()
    list(APPEND shipped ${target})
    get_target_property(type ${target} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      if(link MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
        set(link ${CMAKE_MATCH_1})
      endif()
      if(NOT TARGET ${link} OR link IN_LIST shipped)
        continue()
      endif()
      get_target_property(imported ${link} IMPORTED)
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      elseif(imported)
        continue()
      endif()
      list(APPEND pending ${link})
    endforeach()
  endwhile()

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
endfunction()
