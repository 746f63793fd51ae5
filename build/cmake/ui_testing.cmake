# Window tests: their own Wine prefix on one Xvfb display for the whole run
# (build/wine/ui_display.sh says why), as the CTest fixture "ui_display".
# zembla_add_ui_test(NAME SOURCES src... [LIBS lib...] [ARGS arg...]) is
# zembla_add_test for a program that opens windows; such tests run one at a
# time, since focus and activation are the desktop's.
set(ZEMBLA_UI_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix-ui)
set(ZEMBLA_UI_STATE_DIR ${CMAKE_BINARY_DIR}/ui-display)
set(ZEMBLA_UI_WINE_WRAPPER ${CMAKE_BINARY_DIR}/ui-run)
configure_file(${CMAKE_SOURCE_DIR}/build/wine/ui_run.sh.in ${ZEMBLA_UI_WINE_WRAPPER}
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE @ONLY)

add_test(NAME ui_display_start
         COMMAND ${CMAKE_SOURCE_DIR}/build/wine/ui_display.sh start
                 ${ZEMBLA_UI_WINEPREFIX} ${ZEMBLA_UI_STATE_DIR}
                 $<TARGET_FILE:bcryptprimitives_stub>)
add_test(NAME ui_display_stop
         COMMAND ${CMAKE_SOURCE_DIR}/build/wine/ui_display.sh stop
                 ${ZEMBLA_UI_WINEPREFIX} ${ZEMBLA_UI_STATE_DIR})
set_tests_properties(ui_display_start PROPERTIES FIXTURES_SETUP ui_display TIMEOUT 600)
set_tests_properties(ui_display_stop PROPERTIES FIXTURES_CLEANUP ui_display)

function(zembla_add_ui_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/build/win/app_manifest.rc)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zembla_test_main)
  zembla_use_test_source_flags(${name})
  zembla_use_test_pch(${name})
  add_dependencies(${name} bcryptprimitives_stub)
  add_test(NAME ${name}
           COMMAND ${ZEMBLA_GTEST_RUN} ${ZEMBLA_UI_WINE_WRAPPER}
                   $<TARGET_FILE:${name}> ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED ui_display
    RESOURCE_LOCK ui_display
    TIMEOUT 900)
endfunction()
