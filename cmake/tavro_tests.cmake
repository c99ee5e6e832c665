# tavro_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK <lock>]
#                 [PRIVATE_NETWORK <gtest filter>] [WINE])
# Every test binary uses the shared test main, which points HOME, the XDG
# folders and TAVRO_LAUNCHER_CONFIG at a private temporary folder before any
# test runs, so nothing is written outside it.
# The tests PRIVATE_NETWORK names ("*": all) bind a port a protocol fixes,
# or mount file systems: each runs in a network and a mount namespace of its
# own (tests/support/run_in_private_network.sh) and needs no lock. Under wine,
# and with WINE for a Linux program that starts Windows programs in the
# Windows build's prefix (TAVRO_WINE_PREFIX), it also gets a wineserver of its
# own. RESOURCE_LOCK holds for the others. A WINE program's tests come after
# the prefix is made (the fixture `wine_prefix`, tests/support), whatever
# runs them.
function(tavro_add_gtest name)
  if(TAVRO_FUZZ)
    return()  # the fuzz build has only its fuzz targets
  endif()
  cmake_parse_arguments(T "WINE" "TIMEOUT;RESOURCE_LOCK;PRIVATE_NETWORK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(TAVRO_SANITIZE)
    # The sanitized build (a debug build, every access checked) runs several
    # times slower: a test that takes a minute under load on the normal build
    # gets the same room here.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  add_executable(${name} ${T_SOURCES})
  tavro_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tavro_test_main GTest::gtest GTest::gmock)
  # Tests that share something fixed (a port, a pipe name) hold a lock named
  # after it.
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(NOT T_PRIVATE_NETWORK)
    _tavro_discover_tests(${name} "" ${lock})
    return()
  endif()
  if(NOT T_PRIVATE_NETWORK STREQUAL "*")
    _tavro_discover_tests(${name} "-${T_PRIVATE_NETWORK}" ${lock})
  endif()
  # Discovery reads the emulator now, so the tests it lists from here on run
  # through the runner (before wine, when there is one).
  set(runner ${CMAKE_SOURCE_DIR}/tests/support/run_in_private_network.sh)
  if(CMAKE_CROSSCOMPILING)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      ${runner} --wine ${CMAKE_BINARY_DIR}/wineprefix ${CMAKE_CROSSCOMPILING_EMULATOR})
  elseif(T_WINE)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${runner} --wine ${TAVRO_WINE_PREFIX})
  else()
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${runner})
  endif()
  set(wine)
  if(T_WINE AND NOT CMAKE_CROSSCOMPILING)
    set(wine FIXTURES_REQUIRED wine_prefix)
  endif()
  if(T_PRIVATE_NETWORK STREQUAL "*")
    _tavro_discover_tests(${name} "" ${wine})
  else()
    _tavro_discover_tests(${name} "${T_PRIVATE_NETWORK}" ${wine})
  endif()
endfunction()

# The tests of a program matching a gtest filter ("": all), with the
# properties given after it.
function(_tavro_discover_tests name filter)
  set(select)
  if(filter)
    set(select TEST_FILTER ${filter})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Listing the tests under wine can take seconds while its prefix warms up.
    gtest_discover_tests(${name} ${select} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${ARGN})
  else()
    gtest_discover_tests(${name} ${select} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${ARGN})
  endif()
endfunction()

# tavro_add_exports_test(<name> <library target> <version script>)
# The plugin exports exactly the names its version script lists and, built
# for Windows, imports only system DLLs.
function(tavro_add_exports_test name library version_script)
  if(TAVRO_WINDOWS)
    set(kind pe)
  else()
    set(kind elf)
  endif()
  add_test(NAME ${name}
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh ${kind} $<TARGET_FILE:${library}> ${version_script})
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
