# Script mode: configures the mingw build folder when it has no build files
# yet (as the "windows" preset does) and builds the named plugin targets.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DTARGETS=a,b [-DLAUNCHER=ccache] -P build_windows_plugins.cmake
string(REPLACE "," ";" TARGETS "${TARGETS}")
if(NOT EXISTS ${BINARY_DIR}/build.ninja)
  set(launcher_args)
  if(LAUNCHER)
    set(launcher_args -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
            ${launcher_args}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "couldn't configure the Windows plugin build in ${BINARY_DIR}")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target ${TARGETS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "couldn't build the Windows plugins (${TARGETS}) in ${BINARY_DIR}")
endif()
