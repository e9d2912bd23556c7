// The key set of an installation and the record file of every address put
// out: "<time> <coin> <index> <address>\n" per line, only ever appended.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/error.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "clipbait/clipbait.h"

namespace qvl::clipbait {

namespace {

// Lines longer than this end the search of the record file.
constexpr size_t kMaxLine = 64 << 10;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

void appendRecord(const std::string& path, const LogFunc& log, std::string_view coin, uint64_t index,
                  std::string_view address) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string why = Error::Path("open", path, errno).Text();
    if (log) log("clipboard bait: recording {}: {}", fmt::make_format_args(address, why));
    return;
  }
  File f(fd, path);
  const std::string line = fmt::format("{} {} {} {}\n", Time::Unix(Now().UnixSec()).RFC3339(), coin, index, address);
  // One write per line so that concurrent appenders never interleave; a
  // failed write loses only this line.
  const ssize_t n = write(f.Fd(), line.data(), line.size());
  (void)n;
}

// White space as Unicode defines it.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The parts of the line between runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    const Rune r = DecodeRune(line.substr(i));
    if (isSpace(r.r)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

std::optional<Entry> matchLine(std::string_view line, std::string_view address) {
  const auto f = fields(line);
  if (f.size() != 4 || !EqualFold(f[3], address)) return std::nullopt;
  Entry e;
  const auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), e.index, 10);
  if (ec != std::errc() || end != f[2].data() + f[2].size()) return std::nullopt;
  if (auto t = Time::ParseRFC3339(f[0])) e.at = *t;
  e.coin = std::string(f[1]);
  return e;
}

}  // namespace

std::string RecordFile(std::string_view data_dir) { return JoinPath(data_dir, kRecordName); }

std::optional<Keys> KeysFromSeed(std::string_view seed_hex, std::string_view data_dir, LogFunc log) {
  auto seed = decodeHex(seed_hex);
  if (!seed || seed->size() < 16) return std::nullopt;
  Keys keys;
  keys.Seed = std::move(*seed);
  keys.Record = [path = RecordFile(data_dir), log = std::move(log)](std::string_view coin, uint64_t index,
                                                                      std::string_view address) {
    appendRecord(path, log, coin, index, address);
  };
  return keys;
}

std::optional<Entry> Lookup(std::string_view data_dir, std::string_view address) {
  const std::string path = RecordFile(data_dir);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  File f(fd, path);
  const std::string_view want = TrimSpace(address);

  std::string buf;
  size_t pos = 0;   // where the current line begins in buf
  size_t scan = 0;  // where to look for its line feed
  bool eof = false;
  char chunk[16 << 10];
  for (;;) {
    const size_t nl = buf.find('\n', scan);
    if (nl == std::string::npos && !eof) {
      buf.erase(0, pos);
      pos = 0;
      scan = buf.size();
      if (buf.size() > kMaxLine) return std::nullopt;
      const ssize_t n = read(f.Fd(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) eof = true;
      buf.append(chunk, static_cast<size_t>(n > 0 ? n : 0));
      continue;
    }
    if (nl == std::string::npos && pos == buf.size()) return std::nullopt;
    // The line, or at the end of the file the last one without its line feed.
    const size_t end = nl == std::string::npos ? buf.size() : nl;
    const std::string_view line(buf.data() + pos, end - pos);
    if (line.size() > kMaxLine) return std::nullopt;
    if (auto e = matchLine(line, want)) return e;
    if (nl == std::string::npos) return std::nullopt;
    pos = scan = nl + 1;
  }
}

}  // namespace qvl::clipbait
