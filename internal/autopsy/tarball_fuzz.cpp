// libFuzzer harness for the tar and gzip readers. Every input is listed
// twice: as a tar archive, and as a gzip stream whose unpacked bytes are a
// tar archive. The last byte picks how many bytes each read asks for, so
// that mutations reach the readers' buffer edges while a real archive still
// reads as one; unpacking stops at a fixed total, as the autopsy's budget
// would stop it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "autopsy/tarball.h"

namespace {

constexpr int64_t kUnpackCap = int64_t{8} << 20;
constexpr int kMembers = 2000;

class memReader final : public qvl::autopsy::reader {
 public:
  memReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  qvl::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) __builtin_trap();  // the readers never ask for nothing
    const size_t n = std::min({buf.size(), step_, data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_, at_ = 0;
};

// Stops a source once it has given `cap` bytes.
class capped final : public qvl::autopsy::reader {
 public:
  capped(qvl::autopsy::reader& r, int64_t cap) : r_(r), left_(cap) {}
  qvl::Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return qvl::Fail(qvl::Error::New("spent"));
    auto n = r_.Read(buf.first(std::min<size_t>(buf.size(), static_cast<size_t>(left_))));
    if (n) {
      if (*n > buf.size()) __builtin_trap();
      left_ -= static_cast<int64_t>(*n);
    }
    return n;
  }

 private:
  qvl::autopsy::reader& r_;
  int64_t left_;
};

void List(qvl::autopsy::reader& src, size_t chunk) {
  qvl::autopsy::tarReader t(src);
  std::vector<char> buf(chunk);
  for (int i = 0; i < kMembers; ++i) {
    auto h = t.Next();
    if (!h || !*h) return;
    if ((*h)->size < 0 || (*h)->name.size() > static_cast<size_t>(qvl::autopsy::kMaxTarMeta)) __builtin_trap();
    if (i % 2 == 0) continue;  // the rest of this member is read through by Next
    int64_t got = 0;
    for (;;) {
      auto n = t.content().Read(buf);
      if (!n) return;
      if (*n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    if (got > (*h)->size) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[size - 1] % 64 * 97;  // 1 to a few KiB a read
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    memReader m(in, step);
    capped c(m, kUnpackCap);
    List(c, step);
  }
  {
    memReader m(in, step);
    auto g = qvl::autopsy::gzipReader::Open(m);
    if (g) {
      capped c(**g, kUnpackCap);
      List(c, 512 + step);
    }
  }
  return 0;
}
