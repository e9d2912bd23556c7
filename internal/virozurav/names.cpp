/*
 * Checks and normalises DNS names, reads them from block-list lines, and answers which names are
 * listed, critical or protected. Text input is lowered and trimmed first, then has its decoration
 * cut off, and ValidName has the last word on what remains. On the lookup side, merge joins sorted
 * hash streams into one Set, and Lookup walks a name towards its parents to search it. The extra
 * protected hosts are the one piece of state that changes at run time, and a shared mutex guards
 * them.
 */
#include "virozurav/names.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

namespace qvl::virozurav {

namespace {

// Capitals fail here, so callers have to lower the text first, as lineName and hostOf do.
bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z alone and ignores the locale, so other bytes pass through untouched and ValidName
// can refuse them.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Critical {
  // Keep each reason a string literal: CriticalReason hands out its data() as a C string, which
  // needs the closing zero byte.
  std::string_view name, reason;
};
constexpr std::array<Critical, detail::kCriticalNames> kCritical = {{
    {"microsoft.com", "Microsoft"},
    {"windows.com", "Windows"},
    {"windowsupdate.com", "Windows Update"},
    {"update.microsoft.com", "Windows Update"},
    {"windowsupdate.microsoft.com", "Windows Update"},
    {"live.com", "Microsoft accounts"},
    {"microsoftonline.com", "Microsoft sign-in"},
    {"msftconnecttest.com", "Windows' internet check"},
    {"msftncsi.com", "Windows' internet check"},
    {"apple.com", "Apple"},
    {"icloud.com", "iCloud"},
    {"swscan.apple.com", "Apple software update"},
    {"swdist.apple.com", "Apple software update"},
    {"google.com", "Google"},
    {"gstatic.com", "Google"},
    {kSiteDomain, "QVL's website"},
    {kUpdateHost, "QVL's updates"},
    {"github.com", "GitHub"},
    {"githubusercontent.com", "GitHub"},
    {"objects.githubusercontent.com", "GitHub"},
    {"release-assets.githubusercontent.com", "GitHub"},
    {"raw.githubusercontent.com", "GitHub (these lists)"},
    {"jsdelivr.net", "jsDelivr (these lists)"},
    {"cdn.jsdelivr.net", "jsDelivr (these lists)"},
    {"ntfy.sh", "phone alerts"},
    {"cloudflare.com", "Cloudflare"},
    {"akamaiedge.net", "Akamai"},
    {"cloudfront.net", "Amazon CloudFront"},
    {"amazonaws.com", "Amazon Web Services"},
    {"azureedge.net", "Azure"},
    {"digicert.com", "certificate checks"},
    {"letsencrypt.org", "certificate checks"},
    {"ubuntu.com", "Ubuntu updates"},
    {"debian.org", "Debian updates"},
    {"fedoraproject.org", "Fedora updates"},
}};

// Hosts the Mac and the system itself must always reach, by kind.
constexpr std::array<std::string_view, detail::kBuiltinProtected> kProtected = {
    // Windows update, store, licensing, sign-in, revocation, Defender,
    // SmartScreen and delivery optimisation (25)
    "windowsupdate.com", "update.microsoft.com", "windowsupdate.microsoft.com", "download.windowsupdate.com",
    "delivery.mp.microsoft.com", "dl.delivery.mp.microsoft.com", "tlu.dl.delivery.mp.microsoft.com",
    "storeedgefd.dsx.mp.microsoft.com", "displaycatalog.mp.microsoft.com", "licensing.mp.microsoft.com",
    "licensing.md.mp.microsoft.com", "activation.sls.microsoft.com", "validation.sls.microsoft.com",
    "login.live.com", "login.microsoftonline.com", "account.live.com", "crl.microsoft.com", "ocsp.msocsp.com",
    "wdcp.microsoft.com", "definitionupdates.microsoft.com", "go.microsoft.com", "smartscreen.microsoft.com",
    "smartscreen-prod.microsoft.com", "urs.microsoft.com", "do.dsp.mp.microsoft.com",
    // connectivity checks (9)
    "msftconnecttest.com", "msftncsi.com", "captive.apple.com", "connectivitycheck.gstatic.com",
    "clients3.google.com", "detectportal.firefox.com", "nmcheck.gnome.org", "network-test.debian.org",
    "connectivity-check.ubuntu.com",
    // Apple software update, activation, certificate status, recovery (15)
    "swscan.apple.com", "swdist.apple.com", "swcdn.apple.com", "swdownload.apple.com", "mesu.apple.com",
    "updates.cdn-apple.com", "gdmf.apple.com", "albert.apple.com", "humb.apple.com", "gs.apple.com",
    "ocsp.apple.com", "ocsp2.apple.com", "valid.apple.com", "osrecovery.apple.com", "oscdn.apple.com",
    // certificate authorities (5)
    "digicert.com", "letsencrypt.org", "lencr.org", "sectigo.com", "globalsign.com",
    // time servers (8)
    "time.windows.com", "time.apple.com", "time.euro.apple.com", "pool.ntp.org", "ntp.ubuntu.com",
    "time.cloudflare.com", "time.google.com", "time.nist.gov",
    // package mirrors and app stores (14)
    "archive.ubuntu.com", "security.ubuntu.com", "ports.ubuntu.com", "ppa.launchpadcontent.net",
    "deb.debian.org", "security.debian.org", "dl.fedoraproject.org", "mirrors.fedoraproject.org",
    "download.fedoraproject.org", "mirror.centos.org", "api.snapcraft.io", "snapcraft.io", "flathub.org",
    "dl.flathub.org",
    // the system's own site and update server (2)
    kSiteDomain, kUpdateHost,
    // GitHub (5) and the CDN mirroring the block lists (1)
    "github.com", "api.github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com",
    "raw.githubusercontent.com", "cdn.jsdelivr.net",
    // phone alerts (1) and the canary-token service (2)
    "ntfy.sh", "canarytokens.org", "canarytokens.com"};

// Protected takes the mutex shared and Protect takes it exclusively, so lookups don't hold each
// other up.
struct Extra {
  std::shared_mutex mu;
  std::vector<std::string> hosts;
};
Extra& ExtraProtected() {
  static Extra e;
  return e;
}

}  // namespace

bool ValidName(std::string_view s) {
  if (s.size() < 3 || s.size() > 253) return false;
  size_t labels = 0, start = 0;
  // Runs one step past the end so that the last label is closed and checked like the others. For
  // "a.b" the labels end at i = 1 and i = 3. A trailing dot leaves an empty last label and fails,
  // which is why callers cut it off before they ask.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !NameByte(s[i])) return false;
    if (i == s.size() || s[i] == '.') {
      const size_t len = i - start;
      if (len < 1 || len > 63) return false;
      if (s[start] == '-' || s[i - 1] == '-') return false;
      ++labels;
      start = i + 1;
    }
  }
  if (labels < 2) return false;
  const std::string_view last = s.substr(s.rfind('.') + 1);
  // An all-digit last label is refused, which also keeps dotted IPv4 addresses from passing as
  // names.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Under(std::string_view name, std::string_view domain) {
  if (name == domain) return true;
  // The byte before the suffix must be a dot. "notexample.com" ends with "example.com", but the
  // byte at 14 - 11 - 1 = 2 is "t", so it isn't under that domain.
  return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

Set::Hit Set::Lookup(std::string_view name) const {
  if (hashes_.empty()) return {};
  std::string_view cand = name;
  // Tries the full name first, then drops one label a turn: "a.b.example.com", "b.example.com",
  // "example.com". It stops at "com", which has no dot left. Just hashes are compared, so the set
  // must hold Fnv1a values of names spelled the way callers spell them, and in ascending order for
  // the binary search.
  while (cand.find('.') != std::string_view::npos) {
    const uint64_t h = Fnv1a(cand);
    auto it = std::lower_bound(hashes_.begin(), hashes_.end(), h);
    if (it != hashes_.end() && *it == h) {
      const uint8_t m = cats_[static_cast<size_t>(it - hashes_.begin())];
      // An entry with an empty mask is passed over, and a parent may still match. The returned
      // view points into the caller's name and lives no longer than that text does.
      if (m != 0) return {m, cand};
    }
    cand.remove_prefix(cand.find('.') + 1);
  }
  return {};
}

namespace detail {

std::optional<std::string> lineName(std::string_view line) {
  // Anything from "#" on is dropped, so a remark after the name does no harm. The rest may be
  // "||name^", a hosts line, "*.name" or a bare name, and each branch below reduces its form to
  // the bare name.
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::string s = Lower(Trim(line));
  std::string_view v = s;
  const auto hostsLine = [&] {
    for (std::string_view p : {"0.0.0.0", "127.0.0.1"})
      if (v.starts_with(p) && v.size() > p.size() && (v[p.size()] == ' ' || v[p.size()] == '\t')) return true;
    return v.starts_with(":: ");
  };
  if (v.starts_with("||")) {
    v.remove_prefix(2);
    // "||ads.example.com^" becomes "ads.example.com". A rule with options after the "^" keeps both
    // characters and options, so ValidName refuses it.
    if (v.ends_with('^')) v.remove_suffix(1);
  } else if (hostsLine()) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Splits off the address and the first name and stops there; further names on the same hosts
    // line are ignored.
    while (i < v.size() && fields.size() < 2) {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      size_t j = i;
      while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
      if (j > i) fields.push_back(v.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2) return std::nullopt;
    v = fields[1];
    // Entries for the machine itself are normal in a hosts file, so they give "" (skip) and not
    // nullopt, which would count the line as unacceptable.
    for (std::string_view skip : {"local", "0.0.0.0", "localhost", "ip6-loopback", "broadcasthost", "ip6-localhost",
                                  "localhost.localdomain"})
      if (v == skip) return std::string();
  } else if (v.starts_with("*.")) {
    v.remove_prefix(2);
  }
  if (v.ends_with('.')) v.remove_suffix(1);
  if (!ValidName(v)) return std::nullopt;
  return std::string(v);
}

const char* CriticalReason(std::string_view name) {
  for (const auto& c : kCritical)
    if (c.name == name) return c.reason.data();
  return nullptr;
}

Set merge(std::span<HashStream* const> streams) {
  // A merge of many sorted streams in one pass. Each stream must ascend across all of its blocks,
  // since the output is never sorted again and Lookup depends on its order. The announced counts
  // just size the reservation; a wrong count changes memory use, not the result.
  uint64_t total = 0;
  for (auto* s : streams) total += s->n;
  std::vector<uint64_t> hashes;
  std::vector<uint8_t> cats;
  hashes.reserve(total);
  cats.reserve(total);
  struct Head {
    std::span<const uint64_t> block;
    size_t at = 0;
  };
  std::vector<Head> heads(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) heads[i].block = streams[i]->next();
  const auto refill = [&](size_t i) {
    // The next block is fetched once the current one is used up, so a stream may reuse its buffer.
    // An empty block marks the end, and next isn't called again after it.
    if (heads[i].at >= heads[i].block.size() && !heads[i].block.empty()) {
      heads[i].block = streams[i]->next();
      heads[i].at = 0;
    }
  };
  for (;;) {
    bool any = false;
    uint64_t min = 0;
    for (auto& h : heads)
      if (h.at < h.block.size() && (!any || h.block[h.at] < min)) {
        min = h.block[h.at];
        any = true;
      }
    if (!any) break;
    uint8_t mask = 0;
    for (size_t i = 0; i < heads.size(); ++i) {
      // Takes every copy of the smallest hash, in all streams and across block borders, so the
      // output stays unique. With bit 1 holding {5, 9} and bit 4 holding {5}, the result is 5 with
      // mask 5, then 9 with mask 1.
      while (heads[i].at < heads[i].block.size() && heads[i].block[heads[i].at] == min) {
        mask |= streams[i]->bit;
        ++heads[i].at;
        refill(i);
      }
    }
    hashes.push_back(min);
    cats.push_back(mask);
  }
  // Names found in several streams leave the reservation partly unused. Shrinking may copy
  // everything, so it is asked for when over a tenth is spare: with a capacity of 100, 89 entries
  // shrink and 90 don't.
  if (hashes.size() < hashes.capacity() * 9 / 10) {
    hashes.shrink_to_fit();
    cats.shrink_to_fit();
  }
  return Set(std::move(hashes), std::move(cats));
}

std::span<const std::string_view> BuiltinProtected() { return kProtected; }

std::string hostOf(std::string_view in) {
  std::string s = Lower(Trim(in));
  std::string_view v = s;
  if (auto scheme = v.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = v.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
      auto close = rest.find(']');
      // A bracketed IPv6 address loses its brackets here and still ends as "", because ValidName
      // refuses colons. Protected entries are names, not addresses.
      rest = close == std::string_view::npos ? rest : rest.substr(1, close - 1);
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      rest = rest.substr(0, colon);
    }
    if (!rest.empty()) v = rest;
  } else if (auto colon = v.rfind(':'); colon != std::string_view::npos && v.find(':') == colon) {
    v = v.substr(0, colon);  // one colon: a host and port
  }
  if (v.ends_with('.')) v.remove_suffix(1);
  return ValidName(v) ? std::string(v) : std::string();
}

std::string quote(std::string_view s) {
  if (s.size() > 40) return "\"" + std::string(s.substr(0, 40)) + "…\"";
  return "\"" + std::string(s) + "\"";
}

}  // namespace detail

void Protect(const std::vector<std::string>& entries) {
  // The new list is built before the lock is taken, so readers wait for one move at most. Invalid
  // entries and duplicates are left out silently, and an empty list clears the extras.
  std::vector<std::string> hosts;
  for (const auto& e : entries) {
    std::string h = detail::hostOf(e);
    if (h.empty() || std::find(hosts.begin(), hosts.end(), h) != hosts.end()) continue;
    hosts.push_back(std::move(h));
  }
  auto& x = ExtraProtected();
  std::unique_lock lock(x.mu);
  x.hosts = std::move(hosts);
}

std::pair<bool, std::string> Protected(std::string_view name) {
  // The built-in table is constant and needs no lock, so it is checked first. The covering entry
  // is returned as a copy, because Protect may replace the extras as soon as the lock is released.
  for (std::string_view e : kProtected)
    if (Under(name, e)) return {true, std::string(e)};
  auto& x = ExtraProtected();
  std::shared_lock lock(x.mu);
  for (const auto& e : x.hosts)
    if (Under(name, e)) return {true, e};
  return {false, ""};
}

}  // namespace qvl::virozurav
