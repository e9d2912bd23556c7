// libFuzzer harness for the zip directory reader. Every input is read three
// ways: as it is; as a directory followed by an end record whose count comes
// from the input's first byte; and the same behind a 64-bit end record and
// locator, so that mutations reach the record checks without first having to
// find a consistent end record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "autopsy/zipdir.h"

namespace {

constexpr uint64_t kEntries = 2000;

class memSource final : public qvl::autopsy::zipSource {
 public:
  explicit memSource(std::string_view data) : data_(data) {}
  int64_t readAt(int64_t off, char* buf, size_t n) override {
    if (off < 0 || n == 0) __builtin_trap();  // the reader never asks for that
    if (static_cast<uint64_t>(off) >= data_.size()) return 0;
    const size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
    std::memcpy(buf, data_.data() + off, k);
    return static_cast<int64_t>(k);
  }
  bool entry() override { return ++entries_ <= kEntries; }

 private:
  std::string_view data_;
  uint64_t entries_ = 0;
};

void Check(std::string_view data) {
  memSource src(data);
  uint64_t records = 0;
  qvl::autopsy::walkZipDirectory(src, static_cast<int64_t>(data.size()), [&](const qvl::autopsy::zipRecord& r) {
    ++records;
    if (r.name.size() > data.size()) __builtin_trap();  // a name is bytes of the file
  });
  if (records > kEntries || records * 46 > data.size()) __builtin_trap();
}

void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in);
  if (size < 2) return 0;
  const uint64_t count = data[0] % 16;
  const std::string_view dir = in.substr(2);

  std::string framed(dir);
  framed += "PK\5\6";
  Put(framed, 0, 4);
  Put(framed, count, 2);
  Put(framed, count, 2);
  Put(framed, dir.size(), 4);
  Put(framed, 0, 4);
  Put(framed, data[1], 2);  // a comment length that may or may not fit
  Check(framed);

  std::string wide(dir);
  Put(wide, 0x06064b50, 4);
  Put(wide, 44, 8);
  Put(wide, 0x2d, 4);
  Put(wide, 0, 8);
  Put(wide, count, 8);
  Put(wide, count, 8);
  Put(wide, dir.size(), 8);
  Put(wide, 0, 8);
  Put(wide, 0x07064b50, 4);
  Put(wide, 0, 4);
  Put(wide, dir.size() + (data[1] & 1), 8);  // the 64-bit record's place, sometimes one off
  Put(wide, 1, 4);
  wide += "PK\5\6";
  Put(wide, 0, 4);
  Put(wide, 0xFFFF, 2);
  Put(wide, 0xFFFF, 2);
  Put(wide, 0xFFFFFFFF, 4);
  Put(wide, 0xFFFFFFFF, 4);
  Put(wide, 0, 2);
  Check(wide);
  return 0;
}
