# Turns a binary file into a C++ source holding its bytes, so the library
# carries the file without reading anything at run time.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Line breaks every 32 bytes keep the generated file readable for tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by image/profiles/embed.cmake; do not edit.
#include <cstddef>
#include <cstdint>

namespace tintavo::image {
extern const std::uint8_t ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Size;
const std::uint8_t ${SYMBOL}[] = {
${bytes}
};
const std::size_t ${SYMBOL}Size = ${byteCount};
}  // namespace tintavo::image
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
