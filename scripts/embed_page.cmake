# Turns the files of the setup page into one C++ source holding their bytes, so the page ships
# inside the program: embeddedPageFile(name) gives a file's bytes, and nothing for a name that
# is not one of them.
#   WEB_DIR  the folder of the page (web/)
#   FILES    the names of its files inside WEB_DIR, a CMake list
#   OUTPUT   the C++ source to write
set(arrays "")
set(lookups "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ ${WEB_DIR}/${name} content HEX)
  string(LENGTH "${content}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
  # The closing 0 keeps an empty file a valid array.
  string(APPEND arrays "constexpr char file${index}[] = {${bytes} 0};\n")
  string(APPEND lookups "  if (name == \"${name}\") return {file${index}, ${size}};\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT} "// Generated from web/ by scripts/embed_page.cmake; do not edit.\n"
  "#include <string_view>\n"
  "namespace kestrova::service {\n"
  "namespace {\n${arrays}}  // namespace\n"
  "std::string_view embeddedPageFile(std::string_view name) {\n${lookups}  return {};\n}\n"
  "}  // namespace kestrova::service\n")
