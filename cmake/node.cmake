# Node.js builds and tests the page and drives the window tests. The project's
# own copy in .tools/node (scripts/install-deps installs it when the PATH has
# none recent enough) comes before the PATH's. npm starts its scripts with the
# first `node` on the PATH, so TAVRO_NPM runs npm with that Node.js's folder
# put first. Both are looked up at every configure: a cached path would keep an
# older Node.js after the project's own was installed.
find_program(tavro_node_program node HINTS ${CMAKE_SOURCE_DIR}/.tools/node/bin NO_CACHE)
if(NOT tavro_node_program)
  message(FATAL_ERROR "Node.js is not installed: run scripts/install-deps")
endif()
execute_process(COMMAND ${tavro_node_program} --version OUTPUT_VARIABLE tavro_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" tavro_node_version "${tavro_node_version}")
# The page's tools (Vite and its plugins) need 20.19 or later in the 20 line, or 22.13 or later.
if(tavro_node_version VERSION_LESS 20.19
   OR (tavro_node_version VERSION_GREATER_EQUAL 21 AND tavro_node_version VERSION_LESS 22.13))
  message(FATAL_ERROR "Node.js ${tavro_node_version} (${tavro_node_program}) is too old for the page's "
                      "tools, which need 20.19+ or 22.13+: run scripts/install-deps")
endif()
get_filename_component(tavro_node_dir ${tavro_node_program} DIRECTORY)
find_program(tavro_npm_program npm HINTS ${tavro_node_dir} NO_CACHE REQUIRED)

set(TAVRO_NODE ${tavro_node_program})
set(TAVRO_NPM ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${tavro_node_dir} ${tavro_npm_program})
