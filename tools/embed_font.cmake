# Writes a C++ source that holds the bytes of FONT (or none when it is missing)
# as ml::demo::demo_font(). Run as: cmake -DFONT=... -DOUT=... -P embed_font.cmake
set(bytes "")
if(EXISTS "${FONT}")
  file(READ "${FONT}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
endif()
file(WRITE "${OUT}.tmp"
  "#include \"demo/demo_font.h\"\n"
  "namespace ml::demo {\n"
  "namespace { const unsigned char kFont[] = {${bytes} 0}; }\n"
  "std::string_view demo_font() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kFont), sizeof kFont - 1);\n"
  "}\n"
  "}  // namespace ml::demo\n")
file(RENAME "${OUT}.tmp" "${OUT}")
