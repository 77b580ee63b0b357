# Turns web/index.html into a C++ source holding its bytes, so the page ships inside the program.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexlen)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
math(EXPR size "${hexlen} / 2")
file(WRITE ${OUTPUT} "// Generated from web/index.html; do not edit.\n#include <string_view>\nnamespace kestrova::service {\nnamespace { constexpr char pageBytes[] = {${bytes} 0};\n}\nstd::string_view embeddedPage() { return {pageBytes, ${size}}; }\n}\n")
