# zembla_link_allocator_shim(): every program of the tree, test programs and
# their child processes included, allocates through the allocator shim; so
# every executable links the allocator, whose link options make it supply
# the C runtime's allocation functions and the allocation operators. A test
# checks the built programs' import tables. Called once at the end of the
# top-level CMakeLists.txt.

function(zembla_link_allocator_shim)
  _zembla_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(programs "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    target_link_libraries(${target} PRIVATE allocator)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(NOT excluded)
      list(APPEND programs $<TARGET_FILE:${target}>)
    endif()
  endforeach()
  find_program(ZEMBLA_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME allocator_shim_imports_check
           COMMAND ${ZEMBLA_PYTHON3} ${CMAKE_SOURCE_DIR}/build/check_allocator_imports.py
                   --objdump ${ZEMBLA_OBJDUMP} ${programs})
endfunction()
