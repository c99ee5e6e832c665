# Our own code builds warning-free; third-party headers come in as SYSTEM.
function(tavro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(TAVRO_WINDOWS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O3 reports false overlaps inside std::string concatenation
    # (GCC bug 105329).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
