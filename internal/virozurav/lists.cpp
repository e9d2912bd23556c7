/*
 * Turns block-list text into sorted, distinct name hashes, or refuses the list whole. The reader
 * overload cuts its input into lines and hands them to one local function, which files a line as
 * comment, invalid, public suffix or blocked name. The string overload only wraps its text in such
 * a reader. The share of bad lines is judged, and duplicates merged, once the input has ended.
 */
#include <libpsl.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "virozurav/virozurav.h"

namespace qvl::virozurav {

namespace {

// The Public Suffix List: the newest of the one built into libpsl and the
// one Debian's publicsuffix package keeps current.
const psl_ctx_t* Suffixes() {
  // Loaded on the first call and kept for the program's life.
  static const psl_ctx_t* ctx = psl_latest(nullptr);
  return ctx;
}

bool IsPublicSuffix(const std::string& name) {
  const psl_ctx_t* ctx = Suffixes();
  // With no suffix data (null), no name counts as a suffix.
  return ctx && psl_is_public_suffix(ctx, name.c_str());
}

constexpr size_t kMaxLine = 65535;

}  // namespace

Result<List> ParseList(const Reader& r, int maxEntries) {
  List l;
  int nameLines = 0;
  std::string line, buf(64 << 10, '\0');
  bool eof = false;
  size_t at = 0, have = 0;
  const auto refused = [](const std::string& why) { return Fail(Error::Wrapping("the list is refused: " + why, errRefused)); };
  const auto handle = [&](std::string_view raw) -> Status {
    std::string_view t = TrimSpace(raw);
    if (t.empty()) return Ok();
    if (t.front() == '#' || t.front() == '!') {
      if (l.Version.empty())
        for (std::string_view p : {"# Version:", "# Last modified:"})
          if (t.starts_with(p)) {
            l.Version = std::string(TrimSpace(t.substr(p.size())));
            break;
          }
      return Ok();
    }
    ++nameLines;
    auto name = detail::lineName(t);
    if (!name) {
      ++l.Invalid;
      return Ok();
    }
    if (name->empty()) return Ok();
    if (IsPublicSuffix(*name)) {
      ++l.Suffixes;
      return Ok();
    }
    if (const char* why = detail::CriticalReason(*name)) return refused("it would block " + *name + " (" + why + ")");
    l.Hashes.push_back(Fnv1a(*name));
    l.TLDs[name->substr(name->rfind('.') + 1)]++;
    // Checked before duplicates are merged, so repeated names use up the limit too.
    if (l.Hashes.size() > static_cast<size_t>(std::max(maxEntries, 0)))
      return refused("more than " + std::to_string(maxEntries) + " names");
    return Ok();
  };
  for (;;) {
    if (at == have && !eof) {
      auto n = r(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) eof = true;
      at = 0;
      have = *n;
    }
    if (at == have && eof) break;
    const char* start = buf.data() + at;
    const void* nl = memchr(start, '\n', have - at);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : have - at;
    // Checked before appending, so a line spread over many reads can't grow past kMaxLine.
    if (line.size() + take > kMaxLine) return refused("line too long");
    line.append(start, take);
    at += take;
    if (nl) {
      ++at;
      if (auto st = handle(line); !st) return Fail(st.error());
      line.clear();
    }
  }
  if (!line.empty())
    if (auto st = handle(line); !st) return Fail(st.error());
  // More than one bad line in 50 refuses the list: 2 of 100 gives 100 > 100 and passes, 3 gives
  // 150 and doesn't.
  if (nameLines > 0 && static_cast<int64_t>(l.Invalid) * 50 > nameLines)
    return refused(std::to_string(l.Invalid) + " of its " + std::to_string(nameLines) + " lines aren't names");
  std::sort(l.Hashes.begin(), l.Hashes.end());
  l.Hashes.erase(std::unique(l.Hashes.begin(), l.Hashes.end()), l.Hashes.end());
  return l;
}

Result<List> ParseList(std::string_view text, int maxEntries) {
  size_t off = 0;
  return ParseList(
      [&](char* buf, size_t n) -> Result<size_t> {
        const size_t k = std::min(n, text.size() - off);
        memcpy(buf, text.data() + off, k);
        // Once off reaches the end, k is 0, which the parser takes as end of input.
        off += k;
        return k;
      },
      maxEntries);
}

}  // namespace qvl::virozurav
