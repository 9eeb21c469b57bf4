# Writes a C++ source that holds every file below ROOT/DIR as bytes, for EmbeddedFiles().
# cmake -DROOT=<package folder> -DDIR=web -DOUT=<file.cpp> -P embed_files.cmake

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/${DIR}/*")
list(SORT files)

string(REPEAT "\\\\x.." 32 line)
set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ "${ROOT}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Every byte as \xHH, 32 bytes to a line; adjacent literals are joined by the compiler.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND arrays "constexpr char kFile${i}[] =\n    \"${escaped}\";\n")
  string(REPLACE "\\" "\\\\" cname "${name}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND table "    {\"${cname}\", {kFile${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

if(i EQUAL 0)
  set(body "std::span<const EmbeddedFile> EmbeddedFiles() { return {}; }\n")
else()
  string(CONCAT body "constexpr EmbeddedFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n"
         "std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }\n")
  set(arrays "namespace {\n\n${arrays}\n")
endif()

file(WRITE "${OUT}.tmp"
     "// Generated from internal/server/${DIR} by embed_files.cmake. Do not edit.\n\n"
     "#include \"internal/server/embedded.h\"\n\n"
     "namespace skeldrin::server {\n\n"
     "${arrays}${body}\n"
     "}  // namespace skeldrin::server\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
