# tavro_embed_assets(OUTPUT <file.cpp> FUNCTION <name> SOURCE_DIR <dir> [DEPENDS ...])
# Generates a C++ source holding the files of SOURCE_DIR as a Brotli-compressed
# asset table returned by `tavro::shell::<FUNCTION>()`. The table is rebuilt
# when one of DEPENDS (or the generator) changes.
find_program(TAVRO_BROTLI brotli REQUIRED)

function(tavro_embed_assets)
  cmake_parse_arguments(E "" "OUTPUT;FUNCTION;SOURCE_DIR" "DEPENDS" ${ARGN})
  get_filename_component(work "${E_OUTPUT}" NAME_WE)
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${E_SOURCE_DIR} -DOUTPUT=${E_OUTPUT} -DFUNCTION=${E_FUNCTION}
            -DBROTLI=${TAVRO_BROTLI} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${work}.d
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    DEPENDS ${E_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    COMMENT "Embedding ${E_SOURCE_DIR}"
    VERBATIM)
endfunction()

# The files under `dir` as a configure-time dependency list: adding or
# removing a file re-runs the configuration.
function(tavro_files_under dir out)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(${out} ${found} PARENT_SCOPE)
endfunction()
