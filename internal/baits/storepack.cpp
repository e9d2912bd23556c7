// Build tool: packs the list of real app stores (stores.txt) into the C++
// source that the program carries, so the readable list never ships as text.
//   storepack <stores.txt> <out.cpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "baits/storelist_pack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: storepack <list.txt> <out.cpp>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "storepack: can't read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string packed = qvl::baits::packStoreList(text);
  std::string out =
      "// Made by storepack from stores.txt when the program is built; do not edit.\n"
      "#include <string_view>\n\n"
      "namespace qvl::baits::detail {\n\n"
      "std::string_view packedStoreList() {\n"
      "  static constexpr unsigned char kPacked[] = {";
  for (size_t i = 0; i < packed.size(); ++i) {
    if (i % 16 == 0) out += "\n     ";
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02x,", static_cast<unsigned>(static_cast<unsigned char>(packed[i])));
    out += hex;
  }
  out += "\n  };\n  return {reinterpret_cast<const char*>(kPacked), sizeof kPacked};\n}\n\n}  // namespace qvl::baits::detail\n";
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o << out;
  return o.good() ? 0 : 1;
}
