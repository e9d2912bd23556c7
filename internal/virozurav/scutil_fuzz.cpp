// libFuzzer harness for reading `scutil --dns` output.
#include <cstddef>
#include <cstdint>

#include "virozurav/scutilparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto rs = qvl::virozurav::detail::parseScutilDNS(out);
  size_t servers = 0;
  for (const auto& r : rs) servers += r.servers.size();
  if (servers > size) __builtin_trap();  // never more servers than lines could hold
  return 0;
}
