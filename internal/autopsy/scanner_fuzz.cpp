// libFuzzer harness for the address scanner. Each input is fed whole, then
// again cut into chunks at sizes taken from its first bytes (with a Break
// now and then), as a frozen program's memory reaches the scanner; every
// find must be a well-formed address of its kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "autopsy/scanner.h"

namespace {

void check(const std::map<std::string, std::string>& found) {
  using namespace qvl::autopsy;
  int per[3] = {0, 0, 0};
  for (const auto& [value, kind] : found) {
    if (kind == kBot) {
      if (!botToken(value)) __builtin_trap();
      ++per[0];
    } else if (kind == kWebhook) {
      if (!value.starts_with("https://") || value.find("/api/webhooks/") == std::string::npos) __builtin_trap();
      ++per[1];
    } else if (kind == kURL) {
      if (!(value.starts_with("http://") || value.starts_with("https://")) || value.size() > 300) __builtin_trap();
      for (unsigned char c : value)
        if (c < 33 || c > 126) __builtin_trap();
      ++per[2];
    } else {
      __builtin_trap();
    }
  }
  for (int n : per)
    if (n > kFindsPerKind) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    qvl::autopsy::AddressScanner s;
    s.Feed(in);
    check(s.Found());
  }
  if (size < 2) return 0;
  qvl::autopsy::AddressScanner s;
  const size_t step = 1 + (data[0] % 97);
  const unsigned breaks = data[1];
  std::string_view rest = in.substr(2);
  for (unsigned n = 0; !rest.empty(); ++n) {
    const size_t k = std::min(step, rest.size());
    s.Feed(rest.substr(0, k));
    rest.remove_prefix(k);
    if (breaks != 0 && n % breaks == breaks - 1) s.Break();
  }
  check(s.Found());
  return 0;
}
