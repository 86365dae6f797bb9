# Writes OUT, a C++ source defining qv::platform::default_window_icon_png(): the bytes of ICON.
file(READ ${ICON} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#include \"platform/icon.h\"\nnamespace qv::platform {\nnamespace {\nconst unsigned char kIcon[] = {${bytes}};\n}\n"
  "std::span<const unsigned char> default_window_icon_png() { return {kIcon, sizeof kIcon}; }\n}\n")
