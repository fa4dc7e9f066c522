# Writes the rendered window icons into a C++ source as byte arrays, smallest first.
#   cmake -DOUT=app_icon.cpp -DPNGS="32x32.png;128x128.png;128x128@2x.png" -P embed_icon.cmake
set(arrays "")
set(rows "")
set(index 0)
foreach(png IN LISTS PNGS)
  file(READ ${png} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr std::uint8_t kIcon${index}[] = {\n    ${bytes}};\n")
  string(APPEND rows "    std::span<const std::uint8_t>(kIcon${index}),\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT} "// Generated from app/desktop/icon.svg when the program is built.
#include \"app/config.h\"

namespace tsn {
namespace {
${arrays}
constexpr std::span<const std::uint8_t> kIcons[] = {
${rows}};
}  // namespace

std::span<const std::span<const std::uint8_t>> window_icons() { return kIcons; }

}  // namespace tsn
")
