#include "autopsy/zipdir.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace qvl::autopsy {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;        // "PK\5\6"
constexpr uint32_t kLocator64Sig = 0x07064b50;  // "PK\6\7"
constexpr uint32_t kEnd64Sig = 0x06064b50;      // "PK\6\6"
constexpr uint32_t kRecordSig = 0x02014b50;     // "PK\1\2"
constexpr size_t kEndLen = 22;
constexpr size_t kLocator64Len = 20;
constexpr size_t kEnd64Len = 56;
constexpr size_t kRecordLen = 46;
constexpr uint16_t kZip64Extra = 0x0001;

uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t le32(const char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

enum class got { all, part, failed };

got readExact(zipSource& src, int64_t off, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int64_t r = src.readAt(off + static_cast<int64_t>(done), buf + done, n - done);
    if (r < 0) return got::failed;
    if (r == 0) return got::part;
    done += static_cast<size_t>(r);
  }
  return got::all;
}

zipWalk fromGot(got g) { return g == got::failed ? zipWalk::failed : zipWalk::notZip; }

// The last end record in the block whose comment fits inside the block, or -1.
int64_t findEnd(const std::string& block) {
  if (block.size() < kEndLen) return -1;
  for (size_t i = block.size() - kEndLen + 1; i-- > 0;) {
    if (le32(&block[i]) != kEndSig) continue;
    const size_t comment = le16(&block[i + 20]);
    if (i + kEndLen + comment <= block.size()) return static_cast<int64_t>(i);
  }
  return -1;
}

struct dirEnd {
  uint64_t count = 0, size = 0, offset = 0;
};

// The 64-bit end record, when a locator stands right before the end record at
// `endAt`; without a locator the 32-bit values are kept.
zipWalk readEnd64(zipSource& src, int64_t& endAt, dirEnd& d) {
  if (endAt < static_cast<int64_t>(kLocator64Len)) return zipWalk::done;
  const int64_t locAt = endAt - static_cast<int64_t>(kLocator64Len);
  char loc[kLocator64Len];
  if (got g = readExact(src, locAt, loc, sizeof loc); g != got::all) return fromGot(g);
  if (le32(loc) != kLocator64Sig) return zipWalk::done;
  const uint64_t at = le64(loc + 8);
  if (locAt < static_cast<int64_t>(kEnd64Len) || at > static_cast<uint64_t>(locAt) - kEnd64Len) return zipWalk::notZip;
  char rec[kEnd64Len];
  if (got g = readExact(src, static_cast<int64_t>(at), rec, sizeof rec); g != got::all) return fromGot(g);
  if (le32(rec) != kEnd64Sig) return zipWalk::notZip;
  d.count = le64(rec + 32);
  d.size = le64(rec + 40);
  d.offset = le64(rec + 48);
  endAt = static_cast<int64_t>(at);
  return zipWalk::done;
}

// Reads the directory front to back in blocks, never past its extent.
class regionReader {
 public:
  regionReader(zipSource& src, uint64_t off, uint64_t len) : src_(src), pos_(off), end_(off + len) {}

  // Exactly n bytes into out (nullptr: skipped).
  got next(char* out, size_t n) {
    while (n > 0) {
      if (head_ == tail_) {
        if (got g = fill(); g != got::all) return g;
      }
      const size_t k = std::min(n, tail_ - head_);
      if (out) {
        std::copy_n(buf_.data() + head_, k, out);
        out += k;
      }
      head_ += k;
      n -= k;
    }
    return got::all;
  }

 private:
  got fill() {
    if (pos_ >= end_) return got::part;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kZipReadBlock, end_ - pos_));
    buf_.resize(want);
    const int64_t r = src_.readAt(static_cast<int64_t>(pos_), buf_.data(), want);
    if (r < 0) return got::failed;
    if (r == 0) return got::part;
    pos_ += static_cast<uint64_t>(r);
    head_ = 0;
    tail_ = static_cast<size_t>(r);
    return got::all;
  }

  zipSource& src_;
  uint64_t pos_, end_;
  std::vector<char> buf_;
  size_t head_ = 0, tail_ = 0;
};

zipWalk fromRecordGot(got g) { return g == got::failed ? zipWalk::failed : zipWalk::shortList; }

// Whether a record names a folder: a name ending in "/", or the folder bit of
// the attributes the archiving system wrote.
bool isFolder(std::string_view name, uint16_t madeBy, uint32_t external) {
  if (!name.empty() && name.back() == '/') return true;
  switch (madeBy >> 8) {
    case 3:   // Unix
    case 19:  // macOS
      return ((external >> 16) & 0170000) == 0040000;
    case 0:   // MS-DOS and OS/2 (FAT)
    case 11:  // NTFS
    case 14:  // VFAT
      return (external & 0x10) != 0;
    default:
      return false;
  }
}

// The 64-bit values of the extra field (tag 1) stand for each 32-bit field
// that holds 0xFFFFFFFF, in the order size, packed size, header offset. A
// field that lacks a value it must carry makes the record unreadable; an
// extra area whose last field runs past its end is read up to there.
bool zip64Values(std::string_view extra, uint64_t& size, bool packedWide, bool offsetWide) {
  while (extra.size() >= 4) {
    const uint16_t tag = le16(extra.data());
    const size_t len = le16(extra.data() + 2);
    extra.remove_prefix(4);
    if (len > extra.size()) break;
    if (tag == kZip64Extra) {
      std::string_view f = extra.substr(0, len);
      auto take = [&](uint64_t* out) {
        if (f.size() < 8) return false;
        if (out) *out = le64(f.data());
        f.remove_prefix(8);
        return true;
      };
      if (size == 0xFFFFFFFF && !take(&size)) return false;
      if (packedWide && !take(nullptr)) return false;
      if (offsetWide && !take(nullptr)) return false;
      return true;
    }
    extra.remove_prefix(len);
  }
  return true;
}

// Whether a central directory header starts at off.
bool headerAt(zipSource& src, int64_t off) {
  char sig[4];
  return readExact(src, off, sig, sizeof sig) == got::all && le32(sig) == kRecordSig;
}

}  // namespace

zipWalk walkZipDirectory(zipSource& src, int64_t size, const std::function<void(const zipRecord&)>& each) {
  if (size < static_cast<int64_t>(kEndLen)) return zipWalk::notZip;
  std::string block;
  int64_t endAt = -1;
  for (int64_t window : {kZipEndNear, kZipEndFar}) {
    const int64_t n = std::min(window, size);
    block.assign(static_cast<size_t>(n), '\0');
    if (got g = readExact(src, size - n, block.data(), block.size()); g != got::all) return fromGot(g);
    if (int64_t i = findEnd(block); i >= 0) {
      endAt = size - n + i;
      break;
    }
    if (n == size) break;
  }
  if (endAt < 0) return zipWalk::notZip;

  const char* e = block.data() + (endAt - (size - static_cast<int64_t>(block.size())));
  dirEnd d{le16(e + 10), le32(e + 12), le32(e + 16)};
  if (d.count == 0xFFFF || d.size == 0xFFFFFFFF || d.offset == 0xFFFFFFFF) {
    if (zipWalk w = readEnd64(src, endAt, d); w != zipWalk::done) return w;
  }
  constexpr uint64_t kFar = uint64_t{1} << 62;
  if (d.size > kFar || d.offset > kFar) return zipWalk::notZip;
  // The directory ends where the end record begins. Counting back from there
  // finds it even when a program was put in front of the archive and the
  // declared offset was left as the archive alone had it.
  if (d.size > static_cast<uint64_t>(endAt)) return zipWalk::notZip;
  int64_t start = endAt - static_cast<int64_t>(d.size);
  if (start >= size) return zipWalk::notZip;
  if (static_cast<uint64_t>(start) > d.offset && d.offset < static_cast<uint64_t>(size)) {
    if (headerAt(src, static_cast<int64_t>(d.offset))) start = static_cast<int64_t>(d.offset);
  }
  const int64_t end = endAt < start ? size : endAt;

  regionReader r(src, static_cast<uint64_t>(start), static_cast<uint64_t>(end - start));
  std::string name, extra;
  uint64_t seen = 0;
  for (;;) {
    if (!src.entry()) return zipWalk::failed;
    char h[kRecordLen];
    got g = r.next(h, sizeof h);
    if (g == got::failed) return zipWalk::failed;
    if (g != got::all || le32(h) != kRecordSig) break;  // the directory ends here
    name.assign(le16(h + 28), '\0');
    extra.assign(le16(h + 30), '\0');
    if (g = r.next(name.data(), name.size()); g != got::all) return fromRecordGot(g);
    if (g = r.next(extra.data(), extra.size()); g != got::all) return fromRecordGot(g);
    if (g = r.next(nullptr, le16(h + 32)); g != got::all) return fromRecordGot(g);

    zipRecord rec;
    rec.name = name;
    rec.crc = le32(h + 16);
    rec.size = le32(h + 24);
    if (!zip64Values(extra, rec.size, le32(h + 20) == 0xFFFFFFFF, le32(h + 42) == 0xFFFFFFFF)) return zipWalk::notZip;
    rec.folder = isFolder(name, le16(h + 4), le32(h + 38));
    ++seen;
    each(rec);
  }
  // Writers wrap the 16-bit count of archives past 65,535 members.
  if ((seen & 0xFFFF) != (d.count & 0xFFFF)) return zipWalk::shortList;
  return zipWalk::done;
}

}  // namespace qvl::autopsy
