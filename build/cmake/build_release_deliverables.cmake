# Builds the deliverables in the release build directory, configuring it
# first when it is not yet (a fresh clone that ran only scripts/test.sh).
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DTOOLCHAIN_FILE=... -DDEPS_PREFIX=...
#         -DOPENTELEMETRY_PREFIX=... -DTARGETS=a;b -P build_release_deliverables.cmake
if(NOT EXISTS "${BUILD_DIR}/CMakeCache.txt")
  message(STATUS "Configuring the release build in ${BUILD_DIR}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
            -DZEMBLA_DEPS_PREFIX=${DEPS_PREFIX}
            -DZEMBLA_OPENTELEMETRY_PREFIX=${OPENTELEMETRY_PREFIX}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring ${BUILD_DIR} failed: ${result}")
  endif()
endif()
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" build_type
     REGEX "^CMAKE_BUILD_TYPE:[A-Z]+=")
if(NOT build_type MATCHES "=Release$")
  message(FATAL_ERROR "${BUILD_DIR} is not a release build (${build_type}); "
                      "set ZEMBLA_RELEASE_BUILD_DIR to one")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGETS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building ${TARGETS} in ${BUILD_DIR} failed: ${result}")
endif()
