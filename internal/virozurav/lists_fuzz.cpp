// libFuzzer harness for one block-list line: the name it yields is always a
// valid name, and the lookup set finds it.
#include <cstddef>
#include <cstdint>

#include "virozurav/names.h"

using namespace qvl::virozurav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto name = detail::lineName(line);
  if (!name || name->empty()) return 0;
  if (!ValidName(*name)) __builtin_trap();
  Set s({Fnv1a(*name)}, {1});
  if (s.Lookup("x." + *name).mask != 1) __builtin_trap();
  (void)detail::hostOf(line);
  return 0;
}
