# tavro_add_plugin_library(<target> <core library> <version script> <Windows file name>)
# A library that a host program loads (TeamSpeak, Arma 3): its entry points
# in src/exports.cpp over everything else in the core library. Built for
# Windows it is "<Windows file name>.dll"; on Linux only the names the version
# script lists leave it, and it has no SONAME, so hosts may load copies side
# by side.
function(tavro_add_plugin_library target core version_script windows_name)
  add_library(${target} SHARED src/exports.cpp)
  target_link_libraries(${target} PRIVATE ${core})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  tavro_warnings(${target})
  if(TAVRO_WINDOWS)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${windows_name})
  else()
    # Whatever the C++ runtime's headers mark as visible stays inside.
    target_link_options(${target} PRIVATE -Wl,--version-script=${version_script} -Wl,--no-undefined)
    set_target_properties(${target} PROPERTIES NO_SONAME ON LINK_DEPENDS ${version_script})
  endif()
endfunction()
