/*
 * Unpacks gzip data and steps through tar archives as streams, holding only small buffers, so an
 * archive need not fit in memory. Both readers pull from another reader, so the tar side can sit
 * on top of the gzip side. In a tar archive the reader hands out one header at a time, and the
 * member's bytes are then read until its size is used up. Two counters, the member bytes and the
 * padding still unread, tie these steps together: they must match the source's position, or the
 * next header is read from the wrong place.
 */
#include "autopsy/tarball.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace qvl::autopsy {

// ---- gzip ------------------------------------------------------------------------

namespace {

constexpr size_t kGzipIn = 4096;

Error gzipNotStarted() { return Error::New("not gzip data QVL can read"); }
Error gzipDamaged() { return Error::New("its compressed data is damaged"); }
Error gzipShort() { return Error::New("its compressed data ends too soon"); }

}  // namespace

// Holds the zlib stream and the input buffer it points into. It stays behind a pointer because
// zlib's own state refers back to the z_stream, which must not move once inflateInit2 has run.
struct gzipReader::state {
  explicit state(reader& r) : src(r), in(kGzipIn) {}
  ~state() {
    if (started) inflateEnd(&z);
  }
  reader& src;
  std::vector<unsigned char> in;
  z_stream z{};
  bool started = false;
  bool srcEnd = false;
  bool between = false;  // one stream ended; another may follow
};

gzipReader::gzipReader(std::unique_ptr<state> s) : s_(std::move(s)) {}
gzipReader::~gzipReader() = default;

// Checks the first 10 bytes itself, so that other data is refused before zlib is set up. `src` is
// kept by reference and must outlive the reader.
Result<std::unique_ptr<gzipReader>> gzipReader::Open(reader& src) {
  auto s = std::make_unique<state>(src);
  // The fixed part of the header: magic, the deflate method, no reserved flags.
  auto n = readFull(src, std::span<char>(reinterpret_cast<char*>(s->in.data()), 10));
  if (!n) return Fail(n.error());
  const unsigned char* h = s->in.data();
  if (*n < 10 || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) return Fail(gzipNotStarted());
  // The bytes already checked are handed to zlib again, because 16 + MAX_WBITS makes it parse the
  // gzip header and check the trailer itself.
  s->z.next_in = s->in.data();
  s->z.avail_in = static_cast<uInt>(*n);
  if (inflateInit2(&s->z, 16 + MAX_WBITS) != Z_OK) return Fail(gzipNotStarted());
  s->started = true;
  return std::unique_ptr<gzipReader>(new gzipReader(std::move(s)));
}

// Fills `buf` as far as the input allows, going on across gzip streams joined end to end. For a
// buffer that isn't empty, 0 means the input ended after a whole stream.
Result<size_t> gzipReader::Read(std::span<char> buf) {
  state& s = *s_;
  if (buf.empty()) return 0;
  s.z.next_out = reinterpret_cast<unsigned char*>(buf.data());
  // zlib counts in uInt, so a very large buffer is filled only up to 1 GiB per call.
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
  const size_t want = s.z.avail_out;
  for (;;) {
    const size_t made = want - s.z.avail_out;
    if (made == want) return made;
    if (s.z.avail_in == 0 && !s.srcEnd) {
      auto n = s.src.Read(std::span<char>(reinterpret_cast<char*>(s.in.data()), s.in.size()));
      if (!n) return n;
      if (*n == 0) {
        s.srcEnd = true;
      } else {
        s.z.next_in = s.in.data();
        s.z.avail_in = static_cast<uInt>(*n);
      }
    }
    if (s.between) {
      if (s.z.avail_in == 0) return made;  // the input ended after a whole stream
      // The reset leaves next_in and avail_in alone, so input left over from the last stream
      // starts the next one. Trailing bytes that are not gzip fail as damaged.
      inflateReset(&s.z);
      s.between = false;
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.between = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress is an error only once the source has ended. Bytes already made are returned
      // first, and the following call reports the short data.
      if (s.z.avail_in == 0 && s.srcEnd) {
        if (made > 0) return made;
        return Fail(gzipShort());
      }
    } else if (rc != Z_OK) {
      return Fail(gzipDamaged());
    }
  }
}

// ---- tar -------------------------------------------------------------------------

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kSkipChunk = 32768;

Error tarBad() { return Error::New("not a tar archive QVL can read"); }
Error tarShort() { return Error::New("the archive ends in the middle of a member"); }

// For 700 bytes, 512 - 188 gives 324. The outer modulo turns 512 into 0 for sizes that already
// fill their blocks, such as 1024.
int64_t padOf(int64_t size) { return (static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) % 512; }

std::string_view field(const char* blk, size_t off, size_t len) {
  // A field that uses its full width has no NUL; find then gives npos and the whole field is kept.
  std::string_view f(blk + off, len);
  return f.substr(0, f.find('\0'));
}

// An octal number padded with blanks or NULs, or a base-256 number with the
// top bit of its first byte set; none when it can't be read or is too large.
std::optional<int64_t> parseNumeric(const char* p, size_t len) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  if (b[0] & 0x80) {
    // Negative numbers are in two's complement: the bytes are inverted while reading and the
    // result is inverted back, so twelve 0xff bytes give 0 and then -1.
    const bool negative = b[0] & 0x40;
    const unsigned char inv = negative ? 0xff : 0x00;
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
      unsigned char c = b[i] ^ inv;
      if (i == 0) c &= 0x7f;
      // Tested before the shift, which would otherwise push the top byte out. Leading zero bytes
      // pass, so a 12-byte field can hold a small number.
      if (v >> 56) return std::nullopt;
      v = v << 8 | c;
    }
    if (v >> 63) return std::nullopt;
    return negative ? ~static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  std::string_view s(p, len);
  auto blank = [](char c) { return c == ' ' || c == '\0'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // A blank field counts as 0. Otherwise "00000001750" gives 1000, and a digit such as 8 stops
  // from_chars early, which the end check below refuses.
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The header's checksum, counted with unsigned or (as some old tools did)
// signed bytes, and the checksum field read as blanks.
bool checksumOK(const char* blk) {
  const auto want = parseNumeric(blk + 148, 8);
  if (!want) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The sum can't include its own digits, so the eight bytes of the field count as blanks. The
    // two sums differ only when the header holds bytes of 0x80 or more.
    const char c = i >= 148 && i < 156 ? ' ' : blk[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *want == unsignedSum || *want == signedSum;
}

// Extended-header records "<length> <key>=<value>\n"; the path and size the
// next header takes from them.
bool parsePax(std::string_view data, std::optional<std::string>& path, std::optional<int64_t>& size) {
  // The length counts the whole record, its own digits and the newline included: "12 path=a/b\n"
  // is 12 bytes, leaving 9 after the blank. Other keys are skipped, and a later record replaces an
  // earlier one with the same key.
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    size_t len = 0;
    auto [end, ec] = std::from_chars(data.data(), data.data() + sp, len);
    // A length above sp + 1 leaves at least one byte for rec.back(), and one within the data keeps
    // remove_prefix in range.
    if (ec != std::errc() || end != data.data() + sp || len <= sp + 1 || len > data.size()) return false;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    data.remove_prefix(len);
    if (rec.back() != '\n') return false;
    rec.remove_suffix(1);
    const size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      int64_t v = 0;
      auto [e2, ec2] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec2 != std::errc() || e2 != value.data() + value.size() || v < 0) return false;
      size = v;
    }
  }
  return true;
}

// Types whose headers stand alone: links, devices, folders and pipes.
bool headerOnly(char type) { return type >= '1' && type <= '6'; }

}  // namespace

tarReader::tarReader(reader& r) : r_(r), member_(*this) {}

// Never reads past the member, so padding is not handed out as content. Returning 0 means the
// member is done; a source that ends sooner is an error.
Result<size_t> tarReader::memberReader::Read(std::span<char> buf) {
  if (t_.left_ == 0 || buf.empty()) return 0;
  auto n = t_.r_.Read(buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), t_.left_))));
  if (!n) return n;
  if (*n == 0) return Fail(tarShort());
  t_.left_ -= static_cast<int64_t>(*n);
  return n;
}

// Moves to the next header by reading and dropping bytes. With 300 bytes of a 700-byte member
// read, 400 and 324 of padding remain, 724 in all.
Status tarReader::skipRest() {
  std::array<char, kSkipChunk> scratch;
  int64_t rest = left_ + pad_;
  while (rest > 0) {
    auto n = r_.Read(std::span<char>(scratch).first(static_cast<size_t>(std::min<int64_t>(rest, kSkipChunk))));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(tarShort());
    rest -= static_cast<int64_t>(*n);
  }
  left_ = pad_ = 0;
  return Ok();
}

Result<std::string> tarReader::readMeta(int64_t size) {
  // Checked before the string is allocated, as the size comes from the archive.
  if (size > kMaxTarMeta) return Fail(tarBad());
  left_ = size;
  pad_ = padOf(size);
  std::string data(static_cast<size_t>(size), '\0');
  auto n = readFull(member_, data);
  if (!n) return Fail(n.error());
  if (auto s = skipRest(); !s) return Fail(s.error());
  return data;
}

// Gives the next member's header, or none at the end of the archive. The member before may be
// unread or partly read, as its rest is skipped first.
Result<std::optional<tarHeader>> tarReader::Next() {
  if (auto s = skipRest(); !s) return Fail(s.error());
  // These carry over from the extension headers to the member that follows them, and start empty
  // on each call, so they can't reach a later member.
  std::optional<std::string> longName, paxPath;
  std::optional<int64_t> paxSize;
  std::array<char, kBlock> blk;
  auto zero = [&] { return std::all_of(blk.begin(), blk.end(), [](char c) { return c == 0; }); };
  for (;;) {
    auto n = readFull(r_, blk);
    if (!n) return Fail(n.error());
    if (*n == 0) return std::optional<tarHeader>();
    if (*n < kBlock) return Fail(tarShort());
    if (zero()) {
      // The end is two zero blocks; the input may also stop after one.
      n = readFull(r_, blk);
      // A single zero block followed by anything but another zero block is refused, not taken for
      // the end.
      if (!n) return Fail(n.error());
      if (*n == 0 || (*n == kBlock && zero())) return std::optional<tarHeader>();
      if (*n < kBlock) return Fail(tarShort());
      return Fail(tarBad());
    }
    if (!checksumOK(blk.data())) return Fail(tarBad());
    const auto size = parseNumeric(blk.data() + 124, 12);
    if (!size || *size < 0) return Fail(tarBad());
    const char type = blk[156];
    // These headers describe the next member and are not returned. The 'K' data is read only to
    // get past it; other types, 'g' included, go to the caller as headers of their own.
    if (type == 'x' || type == 'L' || type == 'K') {
      auto meta = readMeta(*size);
      if (!meta) return Fail(meta.error());
      if (type == 'x' && !parsePax(*meta, paxPath, paxSize)) return Fail(tarBad());
      if (type == 'L') longName = std::string(std::string_view(*meta).substr(0, meta->find('\0')));
      continue;
    }
    tarHeader h;
    h.type = type;
    if (paxPath) {
      h.name = *paxPath;
    } else if (longName) {
      h.name = *longName;
    } else {
      h.name = std::string(field(blk.data(), 0, 100));
      const std::string_view prefix = field(blk.data(), 345, 155);
      // The prefix counts only with the exact POSIX magic and version, since other formats use
      // those bytes differently. The literal is split because "\000" would be one octal escape.
      if (std::string_view(blk.data() + 257, 8) == std::string_view("ustar\0" "00", 8) && !prefix.empty())
        h.name = std::string(prefix) + "/" + h.name;
    }
    // Old archives mark folders only by the trailing slash.
    if (type == '\0' && !h.name.empty() && h.name.back() == '/') h.type = '5';
    // Must follow the change to '5' above, so old-style folders get no content either. A pax size
    // wins over the header's, whose 11 octal digits stop just short of 8 GiB.
    h.size = headerOnly(h.type) ? 0 : paxSize.value_or(*size);
    left_ = h.size;
    pad_ = padOf(h.size);
    return std::optional<tarHeader>(std::move(h));
  }
}

}  // namespace qvl::autopsy
