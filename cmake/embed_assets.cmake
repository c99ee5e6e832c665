# Script mode: turns every file under SOURCE_DIR into an entry of a C++ asset
# table (Brotli-compressed bytes, content type) plus the CSP hash sources of
# its scripts, and writes OUTPUT only when the text changed.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DFUNCTION=... -DBROTLI=... -DWORK_DIR=... -P embed_assets.cmake
foreach(var SOURCE_DIR OUTPUT FUNCTION BROTLI WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_assets: ${var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "embed_assets: ${SOURCE_DIR} is not a folder (is the page built?)")
endif()

function(content_type_of path out)
  string(REGEX MATCH "\\.[^./]+$" ext "${path}")
  string(TOLOWER "${ext}" ext)
  set(types
    .html "text/html" .js "text/javascript" .mjs "text/javascript" .css "text/css"
    .svg "image/svg+xml" .woff2 "font/woff2" .woff "font/woff" .png "image/png"
    .ico "image/vnd.microsoft.icon" .json "application/json" .txt "text/plain")
  list(FIND types "${ext}" at)
  if(at EQUAL -1 OR ext STREQUAL "")
    message(FATAL_ERROR "embed_assets: no content type known for ${path}")
  endif()
  math(EXPR at "${at} + 1")
  list(GET types ${at} type)
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

# Standard base64 (padded) of a hex digest.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(text "")
  set(i 0)
  while(i LESS n)
    math(EXPR left "${n} - ${i}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${i} ${left} chunk)
    string(LENGTH "${chunk}" len)
    while(len LESS 6)
      string(APPEND chunk "0")
      string(LENGTH "${chunk}" len)
    endwhile()
    math(EXPR v "0x${chunk}")
    # 3 bytes give 4 characters; 2 bytes give 3 and "="; 1 byte gives 2 and "==".
    math(EXPR chars "${left} / 2 + 1")
    foreach(k RANGE 0 3)
      if(k LESS chars)
        math(EXPR shift "18 - 6 * ${k}")
        math(EXPR idx "(${v} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${idx} 1 c)
        string(APPEND text "${c}")
      else()
        string(APPEND text "=")
      endif()
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed_assets: ${SOURCE_DIR} holds no files")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")

set(arrays "")
set(entries "")
set(hashes "")
set(n 0)
foreach(rel IN LISTS files)
  set(src "${SOURCE_DIR}/${rel}")
  set(br "${WORK_DIR}/${n}.br")
  execute_process(COMMAND "${BROTLI}" -q 11 -f -o "${br}" "${src}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embed_assets: brotli failed on ${src}")
  endif()
  file(READ "${br}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  content_type_of("${rel}" type)
  string(APPEND arrays "const unsigned char k${n}[] = {\n${bytes}};\n")
  string(APPEND entries "    {\"/${rel}\", \"${type}\", k${n}, sizeof k${n}},\n")
  if(type STREQUAL "text/javascript")
    file(SHA256 "${src}" digest)
    hex_to_base64("${digest}" b64)
    string(APPEND hashes "    \"'sha256-${b64}'\",\n")
  endif()
  math(EXPR n "${n} + 1")
endforeach()

if(hashes STREQUAL "")
  set(hash_decl "")
  set(hash_span "{}")
else()
  set(hash_decl "const std::string_view kScriptHashes[] = {\n${hashes}};\n")
  set(hash_span "kScriptHashes")
endif()

set(text "// Generated from ${SOURCE_DIR} by cmake/embed_assets.cmake; do not edit.
#include \"launcher/shell/assets.h\"

namespace tavro::shell {
namespace {
${arrays}
const AssetEntry kEntries[] = {
${entries}};
${hash_decl}}  // namespace

const AssetTable& ${FUNCTION}() {
  static const AssetTable table(kEntries, ${hash_span});
  return table;
}

}  // namespace tavro::shell
")
file(WRITE "${OUTPUT}.tmp" "${text}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
