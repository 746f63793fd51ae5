# The code that ships: the deliverables (ZEMBLA_DELIVERABLES,
# build/cmake/deliverables.cmake) and every target of the tree they link,
# and how it compiles in every configuration.

# zembla_shipped_targets(VAR): VAR is the deliverables and the targets of
# the tree they link, directly or through other targets (imported targets,
# the third-party libraries, are left out; an alias counts as its target).
# Called once every target and link exists.
function(zembla_shipped_targets out_var)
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
    zembla_target_links(${target} links)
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
  set(${out_var} ${shipped} PARENT_SCOPE)
endfunction()

# zembla_compile_shipped_code(): the shipped targets' C++ compiles without
# exceptions, in every configuration. Nothing the system runs throws or
# catches (expected failures are returned), so the landing pads and
# exception tables of every function with a destructor-bearing local were
# never run, only shipped. What a shipped function calls that still throws
# (libstdc++'s own members) ends the process as an uncaught exception did;
# the inline throws of libstdc++'s headers (a bad optional or variant
# access) abort at once instead. Test programs, their helpers and the test
# support libraries keep exceptions: an exception of theirs passes through
# the shipped frames between its throw and its catch (the x64 unwinder
# walks every frame by its unwind entry, which each function keeps; a frame
# without a handler of its own is unwound through), only without running
# those frames' destructors. Called once at the end of the top-level
# CMakeLists.txt, when every target and link exists.
function(zembla_compile_shipped_code)
  zembla_shipped_targets(shipped)
  foreach(target IN LISTS shipped)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE
                             "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>")
    endif()
  endforeach()
endfunction()
