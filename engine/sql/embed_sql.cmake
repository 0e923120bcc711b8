# cmake -DSQL_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_sql.cmake
# Writes every <name>.sql of SQL_DIR as bytes in hexadecimal escapes (no text of a script can end the
# literal early), with its name, into the table that EmbeddedSql() searches.
file(GLOB scripts ${SQL_DIR}/*.sql)
list(SORT scripts)
set(entries "")
foreach(script IN LISTS scripts)
  get_filename_component(name ${script} NAME)
  string(REGEX REPLACE "\\.sql$" "" name "${name}")
  if(NOT name MATCHES "^[A-Za-z0-9_]+$")
    message(FATAL_ERROR "schema script names are letters, digits and _: ${script}")
  endif()
  file(READ ${script} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes a line.
  set(escaped "")
  set(offset 0)
  while(offset LESS hex_length)
    string(SUBSTRING "${hex}" ${offset} 64 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
    if(offset GREATER 0)
      string(APPEND escaped "\"\n                      \"")
    endif()
    string(APPEND escaped "${chunk}")
    math(EXPR offset "${offset} + 64")
  endwhile()
  string(APPEND entries "        {\"${name}\",\n         std::string_view(\"${escaped}\",\n                          ${size})},\n")
endforeach()
if(entries STREQUAL "")
  message(FATAL_ERROR "no schema scripts in ${SQL_DIR}")
endif()
set(content "// Generated from engine/sql/*.sql by embed_sql.cmake; do not edit.
#include \"embedded_sql_scripts.hpp\"

namespace lumi::sql::detail {

const std::span<const EmbeddedScript> kEmbeddedScripts = [] {
    static const EmbeddedScript scripts[] = {
${entries}    };
    return std::span<const EmbeddedScript>(scripts);
}();

}  // namespace lumi::sql::detail
")
# Rewritten only when changed, so dependants are not rebuilt for nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
