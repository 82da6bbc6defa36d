# Writes OUT, a C++ source defining `std::string_view FUNCTION()` (a qualified name) that
# returns the bytes of the file IN.
# Usage: cmake -DIN=<file> -DOUT=<file.cpp> -DHEADER=<include> -DFUNCTION=<ns::Name> -P EmbedText.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
set(body "#include \"${HEADER}\"\n\nnamespace {\nconst char kBytes[] = {${bytes} 0};\n}  // namespace\n\n")
string(APPEND body "std::string_view ${FUNCTION}() {\n  return std::string_view(kBytes, ${size});\n}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
