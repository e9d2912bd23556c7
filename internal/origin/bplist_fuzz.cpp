// libFuzzer harness for the property-list reader. Every input is read twice:
// as it is, and framed as "bplist00" + input + a trailer whose fields come
// from the input's first bytes, so that mutations reach the object and offset
// table checks without first having to find a consistent trailer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "origin/bplist.h"

namespace {

void Check(std::string_view data) {
  auto strings = qvl::origin::plistStrings(data);
  if (strings.size() > qvl::origin::kMaxStrings) __builtin_trap();
  for (const auto& s : strings)
    if (s.size() > data.size() * 3) __builtin_trap();  // never more than the data could hold
}

void PutBE(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in);
  if (size < 4) return 0;
  const uint8_t offsetSize = data[0] % 10, refSize = data[1] % 10;
  const uint64_t count = data[2] % 40;
  const uint64_t top = data[3] % (count + 1);
  std::string framed = "bplist00";
  framed.append(in.substr(4));
  // The offset table closes the body.
  const uint64_t tableBytes = offsetSize * count;
  const uint64_t table = framed.size() >= tableBytes ? framed.size() - tableBytes : 0;
  framed.append(6, '\0');
  framed += static_cast<char>(offsetSize);
  framed += static_cast<char>(refSize);
  PutBE(framed, count);
  PutBE(framed, top);
  PutBE(framed, table);
  Check(framed);
  return 0;
}
