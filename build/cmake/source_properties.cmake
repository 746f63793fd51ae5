# zembla_set_listed_sources_property(TARGET PROPERTY PATH...): sets the
# source property PROPERTY to ON for those sources of TARGET whose paths,
# from the root of the tree, are among PATH. The build's lists of sources
# that cannot join a unity batch or take a precompiled header use it.
function(zembla_set_listed_sources_property target property)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${dir}/${source})
    endif()
    cmake_path(NORMAL_PATH source)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
    if(rel IN_LIST ARGN)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                  PROPERTIES ${property} ON)
    endif()
  endforeach()
endfunction()
