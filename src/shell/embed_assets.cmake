# Turns the files of a folder into a C++ table. Run at build time:
#   cmake -DROOT=<folder> -DLIST=<file with relative paths> -DOUT=<file.cpp> -P embed_assets.cmake
file(STRINGS "${LIST}" files)
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "static const unsigned char asset_${i}[] = {${bytes}0x00};\n")
  string(APPEND table "  {\"/${rel}\", asset_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from the page folder at build time; do not edit.
#include \"shell/assets.h\"

namespace korvel::shell {
${body}
const EmbeddedAsset kEmbeddedAssets[] = {
${table}  {nullptr, nullptr, 0},
};
const size_t kEmbeddedAssetCount = ${i};
}  // namespace korvel::shell
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
