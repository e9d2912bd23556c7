/*
 * Finds web addresses, Discord webhook addresses and Telegram bot tokens in a stream of bytes that
 * arrives in chunks, both as one-byte text and as two-byte text whose second byte is zero. Feed
 * puts the bytes carried over from the last chunk before the new one, lists the places where a
 * needle starts, and has urlAt or tokenAt judge each. A find that touches the buffer's end waits
 * in edge_ until the next Feed judges it again, or until Break settles it. Chunks must therefore
 * come in order, with a Break wherever the bytes don't follow on.
 */
#include "autopsy/scanner.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "config/hosts.h"

namespace qvl::autopsy {

namespace {

// Hosts whose web addresses are the furniture of documents, certificates and
// runtimes, never where a program sends what it took. Compared exactly, in
// lower case.
constexpr std::string_view kIgnoredHosts[] = {
    // XML namespaces, schemas and document types
    "www.w3.org", "w3.org", "schemas.xmlsoap.org", "schemas.microsoft.com", "schemas.openxmlformats.org", "purl.org",
    "ns.adobe.com", "xmlns.com", "www.oasis-open.org", "docs.oasis-open.org", "relaxng.org",
    // certificate authorities: OCSP responders, revocation lists, certificate downloads
    "ocsp.apple.com", "crl.apple.com", "ocsp.digicert.com", "crl3.digicert.com", "crl4.digicert.com",
    "cacerts.digicert.com", "ocsp.sectigo.com", "crl.sectigo.com", "crt.sectigo.com", "ocsp.comodoca.com",
    "crl.comodoca.com", "ocsp.usertrust.com", "crl.usertrust.com", "ocsp.globalsign.com", "crl.globalsign.com",
    "r3.o.lencr.org", "x1.c.lencr.org",
    // the operating system maker's web site and link service
    "www.apple.com", "apple.co",
    // JSON Schema
    "json-schema.org",
    // a programming language's project sites
    "golang.org", "go.dev",
    // image metadata standards (Exif, IPTC, PLUS, NPES)
    "cipa.jp", "iptc.org", "www.iptc.org", "ns.useplus.org", "www.npes.org",
};
// Adding or removing a host means changing this number too.
static_assert(std::size(kIgnoredHosts) == 38);

// The order carries meaning: scan takes even entries for web addresses and odd ones for bot
// tokens, and entries from 2 on for two-byte text. The lengths are given because the zero bytes
// would otherwise end the strings early.
constexpr std::string_view kNeedles[4] = {"http", ":AA", std::string_view("h\0t\0t\0p\0", 8),
                                          std::string_view(":\0A\0A\0", 6)};

// The kind's slot in count_; whatever is neither a webhook nor a bot token counts as a plain
// address.
int kindIndex(std::string_view k) { return k == kWebhook ? 0 : k == kBot ? 1 : 2; }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isTokenChar(unsigned char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only for characters isHex accepts. Setting bit 0x20 folds capitals: 'B' (0x42) becomes 'b'
// (0x62), which gives 1 + 10 = 11.
int hexValue(unsigned char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Space, control bytes and everything beyond ASCII end an address, as do quotes and brackets that
// usually surround one. Square brackets pass, since an IPv6 host needs them.
bool urlChar(unsigned char c) {
  if (c < 33 || c > 126) return false;
  switch (c) {
    case '"': case '\'': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

// "http" at i, in the text's width.
bool httpAt(std::string_view b, size_t i, bool two) {
  const std::string_view n = kNeedles[two ? 2 : 0];
  return i + n.size() <= b.size() && std::memcmp(b.data() + i, n.data(), n.size()) == 0;
}

// The candidate text of a web address at pos.
struct narrowed {
  std::string text;
  // Where reading stopped, as an offset in the buffer. When it equals the buffer's size, scan
  // holds the find back as unfinished.
  size_t end = 0;
  // Set when the text stopped because another address begins right behind it.
  bool cut = false;
};
narrowed narrowURL(std::string_view b, size_t pos, bool two) {
  const size_t step = two ? 2 : 1;
  narrowed r;
  size_t i = pos;
  for (;;) {
    if (i + step > b.size()) {
      // The buffer ended inside the address (or inside one of its
      // characters): it may go on in the next chunk.
      i = b.size();
      break;
    }
    const auto c = static_cast<unsigned char>(b[i]);
    // The check above guarantees that b[i + 1] exists. A nonzero second byte means the character
    // is not ASCII, so the address ends here.
    if (two && b[i + 1] != 0) break;
    // Up to 301 characters are taken, one more than urlAt allows, so that it can tell an address
    // of exactly 300 from a longer one.
    if (!urlChar(c) || r.text.size() >= 301) break;
    // (Too near the buffer's end to tell whether an address starts here:
    // the text runs to the end, and the next chunk decides.)
    if (r.text.size() >= 8 && c == 'h' && httpAt(b, i, two)) {
      r.cut = true;
      break;
    }
    r.text.push_back(static_cast<char>(c));
    i += step;
  }
  r.end = i;
  return r;
}

// Characters of one class, at most max of them, from pos.
struct run {
  std::string text;
  size_t end = 0;
};
template <class Pred>
run narrow(std::string_view b, size_t pos, bool two, size_t max, Pred ok) {
  const size_t step = two ? 2 : 1;
  run r;
  size_t i = pos;
  // Stopping at max leaves end just behind the last character taken, so a full run counts as
  // unfinished only if it also fills the buffer.
  while (r.text.size() < max) {
    if (i + step > b.size()) {
      i = b.size();
      break;
    }
    if (two && b[i + 1] != 0) break;
    if (!ok(static_cast<unsigned char>(b[i]))) break;
    r.text.push_back(b[i]);
    i += step;
  }
  r.end = i;
  return r;
}

// Percent-decoding as a web address's path needs it; nullopt for a broken
// escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" gives "A", while "%4" at the end fails the whole
    // text.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool validPort(std::string_view p) {  // "" or ":" and digits
  if (p.empty()) return true;
  return p[0] == ':' && std::all_of(p.begin() + 1, p.end(), [](char c) { return isDigit(c); });
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr;
  });
}

struct parsedURL {
  std::string scheme, host, hostname, path;
};

// The parts of an absolute http(s) address, read the way common URL parsers
// read one; nullopt when it doesn't parse.
std::optional<parsedURL> parseURL(std::string_view s) {
  parsedURL u;
  const size_t colon = s.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  u.scheme = std::string(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 3);
  if (const size_t h = rest.find('#'); h != std::string_view::npos) {
    if (!unescape(rest.substr(h + 1))) return std::nullopt;
    rest = rest.substr(0, h);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  // An IPv6 host has colons of its own, so the port is sought only behind the closing bracket. The
  // brackets are left out of hostname because isIP can't read them.
  if (authority.starts_with('[')) {
    const size_t close = authority.rfind(']');
    if (close == std::string_view::npos || !validPort(authority.substr(close + 1))) return std::nullopt;
    u.hostname = std::string(authority.substr(1, close - 1));
  } else {
    const size_t c = authority.rfind(':');
    if (c != std::string_view::npos && !validPort(authority.substr(c))) return std::nullopt;
    u.hostname = std::string(authority.substr(0, c));
  }
  // Decoding comes after the split, so an escaped slash, '?' or '#' can't move the borders between
  // the parts.
  auto p = unescape(path);
  if (!p) return std::nullopt;
  u.path = std::move(*p);
  u.host = std::string(authority);
  return u;
}

// The comparison is exact; urlAt passes the name in lower case.
bool discordHost(std::string_view h) {
  return std::find(std::begin(config::kDiscordHosts), std::end(config::kDiscordHosts), h) !=
         std::end(config::kDiscordHosts);
}

// The webhook address of a Discord web address's path after
// "/api/webhooks/", or nothing.
std::string webhook(const std::string& host, std::string_view after) {
  const size_t slash = after.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view id = after.substr(0, slash);
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return isDigit(c); })) return {};
  std::string_view token = after.substr(slash + 1);
  // The token is the leading run of token characters, cut at 68; fewer than 20 give no webhook.
  // What follows, such as a further path, is dropped, so variants of one webhook yield the same
  // value.
  size_t n = 0;
  while (n < token.size() && n < 68 && isTokenChar(token[n])) ++n;
  if (n < 20) return {};
  return "https://" + host + "/api/webhooks/" + std::string(id) + "/" + std::string(token.substr(0, n));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool isIP(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool ignoredHost(std::string_view h) {
  return std::find(std::begin(kIgnoredHosts), std::end(kIgnoredHosts), h) != std::end(kIgnoredHosts);
}

bool plausibleHost(std::string_view host) {
  if (isIP(std::string(host))) return true;
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  std::string_view last;
  // The loop runs once more when i equals the size, so that a trailing dot yields an empty label
  // and is refused.
  for (size_t i = 0; i <= host.size();) {
    const size_t dot = std::min(host.find('.', i), host.size());
    const std::string_view l = host.substr(i, dot - i);
    if (l.empty() || l.size() > 63 || !std::all_of(l.begin(), l.end(), [](char c) { return isAlnum(c) || c == '-'; }))
      return false;
    last = l;
    i = dot + 1;
  }
  return last.size() >= 2 && !std::all_of(last.begin(), last.end(), [](char c) { return isDigit(c); });
}

// The name keeps its case and has no port; the result is empty when the address doesn't parse.
std::string urlHostname(std::string_view url) {
  auto u = parseURL(url);
  return u ? u->hostname : std::string();
}

// The form is 8 to 10 digits, a colon, then exactly 35 token characters starting with "AA".
bool botToken(std::string_view s) {
  const size_t c = s.find(':');
  if (c == std::string_view::npos || c < 8 || c > 10) return false;
  if (!std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(c), [](char x) { return isDigit(x); })) return false;
  const std::string_view t = s.substr(c + 1);
  return t.size() == 35 && t.starts_with("AA") && std::all_of(t.begin(), t.end(), [](char x) { return isTokenChar(x); });
}

matched urlAt(std::string_view buf, size_t pos, bool two) {
  narrowed n = narrowURL(buf, pos, two);
  // Until a check below accepts the text, only end is set; scan takes the empty value to mean no
  // find.
  matched m{.end = n.end};
  const bool tooLong = n.text.size() > 300;
  std::string_view s(n.text);
  if (tooLong) s = s.substr(0, 300);
  while (!s.empty() && std::strchr(".,;:)]", s.back()) != nullptr) s.remove_suffix(1);
  if (!s.starts_with("http://") && !s.starts_with("https://")) return m;
  auto u = parseURL(s);
  if (!u || u->hostname.empty() || !plausibleHost(u->hostname)) return m;
  const std::string h = asciiLower(u->hostname);
  // A webhook path that holds no valid webhook yields nothing rather than a plain address. Other
  // paths on the same host go on to the checks below.
  if (discordHost(h) && u->path.starts_with("/api/webhooks/")) {
    std::string w = webhook(h, std::string_view(u->path).substr(14));
    if (!w.empty()) m = {std::string(kWebhook), std::move(w), n.end};
    return m;
  }
  if (h == kTelegramHost && u->path.starts_with("/bot")) {
    std::string_view t = std::string_view(u->path).substr(4);
    t = t.substr(0, t.find('/'));
    if (botToken(t)) m = {std::string(kBot), std::string(t), n.end};
    return m;
  }
  // This comes after the two special kinds, so length rules out plain addresses only.
  if (tooLong || ignoredHost(h)) return m;
  m.kind = std::string(kURL);
  m.value = n.cut ? u->scheme + "://" + u->host + "/" : std::string(s);
  return m;
}

matched tokenAt(std::string_view buf, size_t pos, bool two) {
  const size_t step = two ? 2 : 1;
  size_t start = pos;
  // pos is the colon, and the digits stand before it. Up to 11 are taken, one more than a token
  // may have, so that a longer number is refused instead of being shortened to a fitting one.
  for (int d = 0; d < 11 && start >= step; ++d) {
    const size_t p = start - step;
    if (!isDigit(static_cast<unsigned char>(buf[p])) || (two && buf[p + 1] != 0)) break;
    start = p;
  }
  run digits = narrow(buf, start, two, 11, isDigit);
  // Reading up to 40 characters serves the same end: 36 in a row fail the test for exactly 35.
  run rest = narrow(buf, pos + step, two, 40, isTokenChar);
  matched m{.end = rest.end};
  std::string cand = digits.text + ":" + rest.text;
  if (botToken(cand)) {
    m.kind = std::string(kBot);
    m.value = std::move(cand);
  }
  return m;
}

// ---- Scanner ------------------------------------------------------------------

AddressScanner::AddressScanner() {
  for (auto& c : cand_) c.reserve(1024);
}

namespace {

// Files every place where one of the four needles starts.
inline void classify(const char* p, size_t i, size_t n, std::vector<uint32_t>* cand) {
  // The caller must make sure that i + 1 is inside the buffer; longer needles are checked against
  // n here. Positions are kept in 32 bits, which limits a buffer to 4 GiB.
  const char b0 = p[i], b1 = p[i + 1];
  if (b0 == 'h') {
    if (b1 == 't') {
      if (i + 4 <= n && p[i + 2] == 't' && p[i + 3] == 'p') cand[0].push_back(static_cast<uint32_t>(i));
    } else if (b1 == 0 && i + 8 <= n && std::memcmp(p + i, kNeedles[2].data(), 8) == 0) {
      cand[2].push_back(static_cast<uint32_t>(i));
    }
  } else if (b0 == ':') {
    if (b1 == 'A') {
      if (i + 3 <= n && p[i + 2] == 'A') cand[1].push_back(static_cast<uint32_t>(i));
    } else if (b1 == 0 && i + 6 <= n && std::memcmp(p + i, kNeedles[3].data(), 6) == 0) {
      cand[3].push_back(static_cast<uint32_t>(i));
    }
  }
}

// One pass over the buffer for all four needles: a byte that may start one
// ("h" or ":") followed by a byte that may continue it ("t", "A" or 0).
#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t candidatesAVX2(const char* p, size_t n, std::vector<uint32_t>* cand) {
  size_t i = 0;
  const __m256i h = _mm256_set1_epi8('h'), colon = _mm256_set1_epi8(':'), t = _mm256_set1_epi8('t'),
                a = _mm256_set1_epi8('A'), zero = _mm256_setzero_si256();
  // Each round reads 33 bytes, because v1 is the same block one byte further on. Bit k of the mask
  // thus stands for the pair at i + k and i + k + 1.
  for (; i + 33 <= n; i += 32) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const __m256i first = _mm256_or_si256(_mm256_cmpeq_epi8(v0, h), _mm256_cmpeq_epi8(v0, colon));
    const __m256i second = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v1, t), _mm256_cmpeq_epi8(v1, a)),
                                           _mm256_cmpeq_epi8(v1, zero));
    // The mask lets through pairs that belong to no needle, such as "hA"; classify sorts them out.
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(first, second)));
    while (mask != 0) {
      classify(p, i + static_cast<size_t>(__builtin_ctz(mask)), n, cand);
      mask &= mask - 1;
    }
  }
  // The first position not looked at, where the plain loop in candidates goes on.
  return i;
}
#endif

void candidates(std::string_view buf, std::vector<uint32_t>* cand) {
  const char* p = buf.data();
  const size_t n = buf.size();
  size_t i = 0;
#if defined(__x86_64__)
  // The AVX2 function may run only on a processor that has those instructions; the answer is
  // looked up once.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = candidatesAVX2(p, n, cand);
#endif
  // The shortest needle has three bytes, so nothing can start in the last two.
  for (; i + 3 <= n; ++i)
    if (p[i] == 'h' || p[i] == ':') classify(p, i, n, cand);
}

}  // namespace

// A value already known doesn't use up the limit of its kind. Once the limit is reached, further
// new values of that kind are dropped.
void AddressScanner::add(const match& m) {
  if (found_.contains(m.v)) return;
  int& c = count_[kindIndex(m.kind)];
  if (c >= kFindsPerKind) return;
  ++c;
  found_.emplace(m.v, m.kind);
}

void AddressScanner::settle() {
  for (const auto& p : edge_) add(p.m);
  edge_.clear();
}

void AddressScanner::Break() {
  settle();
  // base_ is the stream offset of the first byte of tail_, so it must move past the tail before
  // that is emptied. Without the tail, text on both sides of the break can't be joined into a
  // false find.
  base_ += tail_.size();
  tail_.clear();
}

std::map<std::string, std::string> AddressScanner::Found() const {
  // Pending finds are settled in a copy, so the scanner itself still holds them open and feeding
  // can go on after this call.
  AddressScanner copy;
  copy.found_ = found_;
  std::copy(std::begin(count_), std::end(count_), std::begin(copy.count_));
  copy.edge_ = edge_;
  copy.settle();
  return copy.found_;
}

void AddressScanner::scan(std::string_view buf, size_t seen, std::vector<pending>& taken) {
  for (auto& c : cand_) c.clear();
  candidates(buf, cand_);
  nextEdge_.clear();
  complete_.clear();
  for (int n = 0; n < 4; ++n) {
    const bool two = n >= 2;
    for (uint32_t pos : cand_[n]) {
      const matched m = (n % 2 == 0) ? urlAt(buf, pos, two) : tokenAt(buf, pos, two);
      // A find that was pending at the end of the last chunk is judged again
      // here, whole: what the rest of it says replaces the cut-off start.
      bool wasPending = false;
      if (!taken.empty()) {
        // Offsets in the stream identify a place across chunks. If, say, 200 of 1000 bytes are
        // carried over, position 900 at base 0 comes back as position 100 at base 800.
        const uint64_t at = base_ + pos;
        auto it = std::find_if(taken.begin(), taken.end(), [&](const pending& p) { return p.needle == n && p.at == at; });
        if (it != taken.end()) {
          wasPending = true;
          taken.erase(it);
        }
      }
      // A pending find that turns out to be none is dropped here, as it has already left taken.
      if (m.value.empty()) continue;
      if (m.end <= seen && !wasPending) continue;  // handled with the last chunk
      match x{m.kind, m.value};
      // More of the text may follow in the next chunk, so the find isn't counted yet.
      if (m.end >= buf.size()) {
        nextEdge_.push_back({n, base_ + pos, std::move(x)});
      } else {
        add(x);
        complete_.push_back(std::move(x));
      }
    }
  }
  std::swap(edge_, nextEdge_);
}

void AddressScanner::Feed(std::string_view chunk) {
  std::string_view buf = chunk;
  const size_t seen = tail_.size();
  if (seen > 0) {
    joined_.assign(tail_);
    joined_.append(chunk);
    buf = joined_;
  }
  std::vector<pending> taken;
  // This empties edge_, which scan fills anew, and hands the finds still open to scan, which
  // removes each one it meets again.
  taken.swap(edge_);
  scan(buf, seen, taken);
  // Pending finds not seen again (none, as long as every candidate fits the
  // carry-over): the cut-off start of a longer find is dropped, others kept.
  for (const pending& p : taken) {
    const bool cutStart = std::any_of(complete_.begin(), complete_.end(), [&](const match& m) {
      return m.kind == p.m.kind && m.v.size() > p.m.v.size() && m.v.starts_with(p.m.v);
    });
    if (!cutStart) add(p.m);
  }
  // base_ may move only now, since scan needs it as the offset of the buffer's first byte. The end
  // of the buffer is kept so that text split between two chunks can be read whole next time.
  const size_t keep = std::min(buf.size(), kCarryOver);
  base_ += buf.size() - keep;
  if (seen > 0) {
    tail_.assign(joined_, joined_.size() - keep, keep);
  } else {
    tail_.assign(chunk.substr(chunk.size() - keep));
  }
}

}  // namespace qvl::autopsy
