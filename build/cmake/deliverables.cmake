# The deliverables: the programs and libraries that ship. A new deliverable
# target is named here.
set(ZEMBLA_DELIVERABLES updater Vantrel Morvish)

# The release configuration builds the deliverables and what they link,
# nothing else: test programs, their helpers and libraries that nothing
# shipped links yet are left out of `all` (they still build on request,
# e.g. `cmake --build out/release --target base_unittests`), so the tree is
# not compiled twice. Everything that ships is still compiled there, with
# the project's warnings as errors.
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
