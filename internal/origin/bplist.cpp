/*
 * Finds the strings in a binary property list held in memory, decoding nothing until the trailer
 * has passed its checks. Open must succeed first: it takes the object count, the field widths and
 * the offset table's position from the trailer, and the lookups rely on them. Strings then goes
 * from the top object's index to its position, from there to its kind and length, and last to its
 * content. An array is read one level deep and nested arrays are not entered, so an array that
 * refers to itself cannot cause a loop.
 */
#include "origin/bplist.h"

#include <cstdint>
#include <optional>

#include "base/text.h"

namespace qvl::origin {

namespace {

constexpr size_t kTrailer = 32;

// A big-endian unsigned integer of n bytes (1 to 8) at data[at]; the caller
// has checked the bounds.
uint64_t BigEndian(std::string_view data, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data[at + i]);
  return v;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}

  bool Open() {
    if (d_.size() < 8 + kTrailer || d_.substr(0, 8) != "bplist00") return false;
    const size_t t = d_.size() - kTrailer;
    offsetSize_ = static_cast<uint8_t>(d_[t + 6]);
    refSize_ = static_cast<uint8_t>(d_[t + 7]);
    const uint64_t count = BigEndian(d_, t + 8, 8);
    top_ = BigEndian(d_, t + 16, 8);
    const uint64_t table = BigEndian(d_, t + 24, 8);
    // BigEndian collects into 64 bits, hence the limit of 8 bytes; a reference size of zero would
    // also make the division in Strings fail.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count < 1 || count > kMaxObjects || top_ >= count) return false;
    if (table >= d_.size()) return false;
    // count is small, so the product cannot overflow; table < size.
    if (table + offsetSize_ * count > t) return false;
    count_ = count;
    table_ = table;
    return true;
  }

  // The object's marker position, when the offset table gives a readable one.
  std::optional<size_t> Offset(uint64_t index) const {
    if (index >= count_) return std::nullopt;
    const uint64_t at = BigEndian(d_, table_ + index * offsetSize_, offsetSize_);
    // Objects lie between the 8-byte header and the offset table, so a position in either of those
    // is refused.
    if (at < 8 || at >= table_) return std::nullopt;
    return static_cast<size_t>(at);
  }

  // The object's length and where its content starts.
  struct Head {
    uint8_t kind;  // the marker's high four bits
    uint64_t length;
    size_t content;
  };
  std::optional<Head> HeadAt(size_t at) const {
    const auto marker = static_cast<uint8_t>(d_[at]);
    Head h{static_cast<uint8_t>(marker >> 4), static_cast<uint64_t>(marker & 0x0F), at + 1};
    // A low half of 15 means that the length follows as an integer object. The bytes 5F 11 01 2C
    // give n = 1, so two length bytes: 300, with the content at at + 4.
    if (h.length != 15) return h;
    if (at + 1 >= d_.size()) return std::nullopt;
    const auto intMarker = static_cast<uint8_t>(d_[at + 1]);
    if ((intMarker >> 4) != 1) return std::nullopt;
    const unsigned n = intMarker & 0x0F;
    if (n > 3) return std::nullopt;
    const size_t bytes = size_t{1} << n;
    if (bytes > d_.size() - (at + 2)) return std::nullopt;
    h.length = BigEndian(d_, at + 2, bytes);
    if (h.length > d_.size()) return std::nullopt;
    h.content = at + 2 + bytes;
    return h;
  }

  std::optional<std::string> String(uint64_t index) const {
    auto at = Offset(index);
    if (!at) return std::nullopt;
    auto h = HeadAt(*at);
    if (!h) return std::nullopt;
    if (h->kind == 0x5) {
      if (h->content > d_.size() || h->length > d_.size() - h->content) return std::nullopt;
      return std::string(d_.substr(h->content, h->length));
    }
    if (h->kind == 0x6) {
      // length <= size, so doubling it cannot overflow.
      if (h->content > d_.size() || h->length * 2 > d_.size() - h->content) return std::nullopt;
      std::string out;
      for (uint64_t i = 0; i < h->length; ++i) {
        uint32_t u = static_cast<uint32_t>(BigEndian(d_, h->content + 2 * i, 2));
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < h->length) {
          const auto lo = static_cast<uint32_t>(BigEndian(d_, h->content + 2 * (i + 1), 2));
          if (lo >= 0xDC00 && lo < 0xE000) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step of i
            // then passes over the low half.
            AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            ++i;
            continue;
          }
        }
        AppendRune(out, u);  // an unpaired surrogate becomes U+FFFD
      }
      return out;
    }
    return std::nullopt;
  }

  std::vector<std::string> Strings() const {
    std::vector<std::string> out;
    if (auto s = String(top_)) {
      out.push_back(std::move(*s));
      return out;
    }
    auto at = Offset(top_);
    if (!at) return out;
    auto h = HeadAt(*at);
    if (!h || h->kind != 0xA) return out;
    // Dividing the space left, instead of multiplying the length, keeps a huge length from
    // wrapping round.
    if (h->content > d_.size() || h->length > (d_.size() - h->content) / refSize_) return out;
    // The limit counts strings found, not elements visited, so skipped elements do not use it up.
    for (uint64_t i = 0; i < h->length && out.size() < kMaxStrings; ++i)
      if (auto s = String(BigEndian(d_, h->content + i * refSize_, refSize_))) out.push_back(std::move(*s));
    return out;
  }

 private:
  std::string_view d_;
  uint8_t offsetSize_ = 0, refSize_ = 0;
  // count_ stays 0 until Open has passed its checks, and Offset refuses any index while it is 0.
  uint64_t count_ = 0, top_ = 0, table_ = 0;
};

}  // namespace

std::vector<std::string> plistStrings(std::string_view data) {
  Reader r(data);
  if (!r.Open()) return {};
  return r.Strings();
}

}  // namespace qvl::origin
