# Writes INPUT (a binary file) into OUTPUT as the body of tessel::NotFoundPageArchive().
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from Resource/404.zip; do not edit.\n#include \"web/NotFoundPage.h\"\n\n"
  "namespace tessel {\nnamespace {\nconst unsigned char kArchive[] = {${bytes}};\n}\n"
  "std::string_view NotFoundPageArchive() {\n"
  "    return {reinterpret_cast<const char*>(kArchive), ${size}};\n}\n}  // namespace tessel\n")
