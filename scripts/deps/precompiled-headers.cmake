# Precompiled system headers for a library's own CMake build, given as
# CMAKE_PROJECT_INCLUDE (build_deps.sh): once the top directory is read,
# every static library of the build parses the headers of DEPS_PCH_HEADERS
# once, precompiled, in its C++ sources.
#   DEPS_PCH_HEADERS  file of system headers, one a line (<memory>; comments
#                     with #)
#   DEPS_PCH_SKIPPED  file of C++ sources, relative to the source tree, that
#                     parse them themselves (optional)
#   DEPS_PCH_OWNER    the library whose precompiled headers the others use
#                     (optional; it must be one that is built, and the others
#                     must compile with its options; without it each library
#                     makes its own)
#   DEPS_PCH_OWN      libraries that make their own even so: those that
#                     compile with other options than the owner (optional)
include_guard(GLOBAL)

function(_deps_pch_targets dir out)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _deps_pch_targets("${_sub}" _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

function(_deps_pch_apply)
  file(STRINGS "${DEPS_PCH_HEADERS}" _headers REGEX "^[ \t]*[^# \t]")
  list(TRANSFORM _headers STRIP)
  list(TRANSFORM _headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  set(_skipped)
  if(DEPS_PCH_SKIPPED)
    file(STRINGS "${DEPS_PCH_SKIPPED}" _skipped REGEX "^[ \t]*[^# \t]")
    list(TRANSFORM _skipped STRIP)
    list(TRANSFORM _skipped PREPEND "${CMAKE_SOURCE_DIR}/")
    foreach(_source IN LISTS _skipped)
      if(NOT EXISTS "${_source}")
        message(FATAL_ERROR "precompiled headers: no source ${_source}")
      endif()
    endforeach()
  endif()
  _deps_pch_targets("${CMAKE_SOURCE_DIR}" _targets)
  if(DEPS_PCH_OWNER)
    if(NOT TARGET ${DEPS_PCH_OWNER})
      message(FATAL_ERROR "precompiled headers: no target ${DEPS_PCH_OWNER}")
    endif()
    target_precompile_headers(${DEPS_PCH_OWNER} PRIVATE ${_headers})
  endif()
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(NOT _type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    if(NOT DEPS_PCH_OWNER OR _target IN_LIST DEPS_PCH_OWN)
      target_precompile_headers(${_target} PRIVATE ${_headers})
    elseif(NOT _target STREQUAL DEPS_PCH_OWNER)
      target_precompile_headers(${_target} REUSE_FROM ${DEPS_PCH_OWNER})
    endif()
    if(_skipped)
      get_target_property(_dir ${_target} SOURCE_DIR)
      set_source_files_properties(${_skipped} DIRECTORY "${_dir}"
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _deps_pch_apply)
