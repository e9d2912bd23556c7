// The raw-byte prefilter: the logger reports every open on the machine and
// almost no line concerns a watched path, so lines are searched for the bytes
// of the watched paths before any of them is parsed. All needles go into one
// literal database of a multi-pattern matcher, so a line is read once
// whatever the number of needles.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>

#include <hs/hs.h>

#include <fmt/format.h>

#include "base/text.h"
#include "eswatch/internal.h"

namespace qvl::eswatch::detail {

std::string JSONForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

void AddForms(std::vector<std::string>& needles, std::string_view text) {
  if (text.empty()) return;
  std::string form = JSONForm(text);
  if (form.find('/') != std::string::npos) {
    std::string escaped;
    for (char c : form) {
      if (c == '/') escaped += '\\';
      escaped += c;
    }
    needles.push_back(std::move(form));
    needles.push_back(std::move(escaped));
    return;
  }
  needles.push_back(std::move(form));
}

namespace {

// Pattern IDs: the program-start marks and the "path" key first, then the
// decoy needles, then the store needles.
constexpr unsigned kExecMark = 0;
constexpr unsigned kPathMark = 1;
constexpr unsigned kFirstNeedle = 2;
constexpr std::string_view kExecForms[] = {"\"event_type\":9,", "\"event_type\":9}"};
constexpr std::string_view kPathKey = "\"path\":\"";

// Each database has a generation; a thread's scratch is grown for the
// database it is used with when the generation changes (never shrunk).
std::atomic<uint64_t> generations{0};

struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  uint64_t gen = 0;
  ~ThreadScratch() {
    if (scratch) hs_free_scratch(scratch);
  }
};

struct ScanState {
  Hits* hits;
  std::string_view line;
  const std::vector<Prefilter::Group>* groups;
  bool stores;  // there are store needles
};

int onMatch(unsigned id, unsigned long long /*from*/, unsigned long long to, unsigned /*flags*/, void* ctx) {
  auto* st = static_cast<ScanState*>(ctx);
  Hits& h = *st->hits;
  if (id == kExecMark) {
    h.exec = true;
    return 1;  // a program start is handled whatever else the line holds
  }
  if (id == kPathMark) {
    if (h.pathCount < Hits::kMaxPaths) h.paths[h.pathCount++] = static_cast<size_t>(to);
    else h.manyPaths = true;
    return 0;
  }
  const Prefilter::Group& g = (*st->groups)[id - kFirstNeedle];
  if (g.store ? h.store : h.bait) return 0;
  const size_t end = static_cast<size_t>(to);
  for (const std::string& n : g.needles) {
    if (n.size() > end || memcmp(st->line.data() + end - n.size(), n.data(), n.size()) != 0) continue;
    (g.store ? h.store : h.bait) = true;
    break;
  }
  // A decoy line goes on to be parsed whatever else it holds; only whether it
  // is a store line too is left to learn.
  return h.bait && (h.store || !st->stores) ? 1 : 0;
}

}  // namespace

Prefilter::Prefilter(std::vector<std::string> baitNeedles, std::vector<std::string> storeNeedles)
    : bait_(std::move(baitNeedles)), store_(std::move(storeNeedles)) {
  std::vector<const char*> exprs;
  std::vector<size_t> lens;
  std::vector<unsigned> ids, flags;
  const auto add = [&](std::string_view lit, unsigned id, unsigned flag) {
    if (lit.empty()) return;
    exprs.push_back(lit.data());
    lens.push_back(lit.size());
    ids.push_back(id);
    flags.push_back(flag);
  };
  // The database holds the last kTailMax bytes of each needle, one pattern
  // per distinct tail and kind; a find is checked against the whole needles
  // that end in it. Long needles in the database itself make the library's
  // scan fail (an unknown error, seen with runs of one byte some 40 bytes
  // long), and a file name's end tells needles apart better than a folder's
  // start.
  for (std::string_view f : kExecForms) add(f, kExecMark, 0);
  add(kPathKey, kPathMark, 0);
  std::map<std::pair<bool, std::string_view>, size_t> index;  // (store, tail) -> group
  const auto group = [&](const std::string& n, bool store) {
    if (n.empty()) return;
    const std::string_view tail = std::string_view(n).substr(n.size() - std::min(n.size(), kTailMax));
    auto [it, fresh] = index.try_emplace({store, tail}, groups_.size());
    if (fresh) groups_.push_back(Group{.store = store, .tail = std::string(tail), .needles = {}});
    auto& g = groups_[it->second].needles;
    if (std::find(g.begin(), g.end(), n) == g.end()) g.push_back(n);
  };
  for (const std::string& n : bait_) group(n, false);
  for (const std::string& n : store_) group(n, true);
  for (size_t i = 0; i < groups_.size(); ++i) add(groups_[i].tail, kFirstNeedle + static_cast<unsigned>(i), 0);

  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(exprs.size()),
                           HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
    broken_ = err && err->message ? err->message : "the prefilter could not be built";
    hs_free_compile_error(err);
    return;
  }
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
    broken_ = "no memory for the prefilter";
    hs_free_database(db);
    return;
  }
  db_ = db;
  scratch_ = scratch;
  gen_ = ++generations;
}

Prefilter::~Prefilter() {
  if (scratch_) hs_free_scratch(static_cast<hs_scratch_t*>(scratch_));
  if (db_) hs_free_database(static_cast<hs_database_t*>(db_));
}

Hits Prefilter::Scan(std::string_view line) const {
  // Without a working matcher every line passes, and the exact tests after
  // parsing decide: slower, never wrong.
  const auto passAll = [&] {
    Hits all;
    all.exec = IsExecLine(line);
    all.bait = true;
    all.store = !store_.empty();
    return all;
  };
  if (!db_) return passAll();
  Hits h;
  thread_local ThreadScratch mine;
  if (mine.gen != gen_) {
    // Grows this thread's scratch to fit the database (a clone of the
    // prototype the first time).
    hs_error_t r = mine.scratch ? hs_alloc_scratch(static_cast<const hs_database_t*>(db_), &mine.scratch)
                                : hs_clone_scratch(static_cast<const hs_scratch_t*>(scratch_), &mine.scratch);
    if (r != HS_SUCCESS) return passAll();
    mine.gen = gen_;
  }
  // Hyperscan takes lengths as unsigned int; a longer line is never read
  // (the reader's lines are at most a few MiB).
  const unsigned len = static_cast<unsigned>(std::min<size_t>(line.size(), UINT_MAX));
  ScanState st{&h, line.substr(0, len), &groups_, !store_.empty()};
  const hs_error_t r =
      hs_scan(static_cast<const hs_database_t*>(db_), line.data(), len, 0, mine.scratch, onMatch, &st);
  if (r != HS_SUCCESS && r != HS_SCAN_TERMINATED) return passAll();
  return h;
}

bool IsExecLine(std::string_view line) {
  return line.find(kExecForms[0]) != std::string_view::npos || line.find(kExecForms[1]) != std::string_view::npos;
}

std::optional<std::string_view> RawString(std::string_view line, size_t from) {
  size_t at = from;
  while (at < line.size()) {
    const void* q = memchr(line.data() + at, '"', line.size() - at);
    if (!q) return std::nullopt;
    const size_t end = static_cast<size_t>(static_cast<const char*>(q) - line.data());
    size_t slashes = 0;
    while (end - slashes > from && line[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return line.substr(from, end - from);
    at = end + 1;
  }
  return std::nullopt;
}

namespace {

std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == raw.size()) return std::nullopt;
    switch (raw[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<uint32_t> u = hex4(raw, i + 1);
        if (!u) return std::nullopt;
        i += 4;
        uint32_t cp = *u;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate must be followed by its low half.
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') return std::nullopt;
          std::optional<uint32_t> lo = hex4(raw, i + 3);
          if (!lo || *lo < 0xDC00 || *lo >= 0xE000) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return std::nullopt;
        }
        AppendRune(out, cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

NameSet::NameSet(const std::vector<std::string>& names) {
  // Lengths up to this many bytes are told apart; a path longer than that is
  // rare and simply looked up.
  constexpr size_t kLengths = 4096;
  lengths_.assign(kLengths, false);
  for (const std::string& n : names) {
    if (n.size() < kLengths) lengths_[n.size()] = true;
    names_.insert(n);
  }
}

bool PathKnown(std::string_view line, const Hits& hits, const NameSet& known) {
  if (known.empty()) return false;
  if (hits.manyPaths) return true;
  for (size_t i = 0; i < hits.pathCount; ++i) {
    const std::optional<std::string_view> raw = RawString(line, hits.paths[i]);
    if (!raw) continue;
    if (raw->find('\\') == std::string_view::npos) {
      if (known.contains(*raw)) return true;
    } else if (const std::optional<std::string> text = Unescape(*raw); text && known.contains(*text)) {
      return true;
    }
  }
  return false;
}

}  // namespace qvl::eswatch::detail
