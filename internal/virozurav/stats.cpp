/*
 * Counts today's DNS results and keeps the latest blocked names, in memory under one lock, and
 * turns them to and from JSON for the stats file. Block and Forwarded first pass through roll,
 * which starts a new day when the date has changed and marks the data as unsaved. Snapshot copies
 * the state out and Restore puts a saved copy back; TakeDirty tells the caller whether there is
 * anything to save.
 */
#include <fmt/format.h>

#include <cmath>

#include "base/files.h"
#include "base/hooks.h"
#include "base/jsonf.h"
#include "virozurav/internal.h"

namespace qvl {

template <>
struct jsonf::TableOf<virozurav::Block> {
  static constexpr const char* kName = "Block";
  static const Table<virozurav::Block>& Get() {
    static const Table<virozurav::Block> t = {
        F("time", &virozurav::Block::time),
        F("name", &virozurav::Block::name),
        F("listed", &virozurav::Block::listed, Mode::OmitEmpty),
        F("category", &virozurav::Block::category),
        F("count", &virozurav::Block::count),
    };
    return t;
  }
};

// blockedTotal and upstreamAvgMs are derived by Snapshot. Restore ignores the first and rebuilds
// its running sum from the second.
template <>
struct jsonf::TableOf<virozurav::StatsView> {
  static constexpr const char* kName = "StatsView";
  static const Table<virozurav::StatsView>& Get() {
    static const Table<virozurav::StatsView> t = {
        F("day", &virozurav::StatsView::Day),
        F("blocked", &virozurav::StatsView::Blocked, Mode::AlwaysSet),
        F("blockedTotal", &virozurav::StatsView::BlockedTotal),
        F("answered", &virozurav::StatsView::Answered),
        F("failed", &virozurav::StatsView::Failed),
        F("upstreamAvgMs", &virozurav::StatsView::UpstreamAvgMs),
        F("recent", &virozurav::StatsView::Recent, Mode::AlwaysSet),
    };
    return t;
  }
};

}  // namespace qvl

namespace qvl::virozurav {

namespace {
constexpr size_t kRecent = 50;
}

// The local date, padded with zeros; a change in this text is what starts a new day.
std::string today() {
  const Civil c = Now().Local().Fields();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// Cuts to 253 bytes, the longest DNS name in text form, lowers the case and replaces other bytes
// with '?': "Ads.a b" becomes "ads.a?b".
std::string SafeName(std::string_view name) {
  std::string out(name.substr(0, 253));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) c = '?';
  }
  return out;
}

int64_t StatsView::BlockedToday() const { return Day == today() ? BlockedTotal : 0; }

Stats::Stats() {
  auto d = d_.lock();
  d->Day = today();
}

// Clears the day's counters; Recent carries over from day to day.
void Stats::reset(Data& d) {
  d.Day = today();
  d.Blocked.clear();
  d.Answered = d.Failed = d.UpstreamN = 0;
  d.UpstreamMs = 0;
}

// The caller must hold the lock and call this before counting, or the first event of a day would
// be wiped or land on the day before.
void Stats::roll(Data& d) {
  if (today() != d.Day) reset(d);
  d.dirty = true;
}

void Stats::Block(std::string_view name, std::string_view listed, std::string_view category) {
  auto d = d_.lock();
  roll(*d);
  d->Blocked[std::string(category)]++;
  if (listed == name) listed = {};
  const std::string safe = SafeName(name);
  const Time now = Now();
  // A repeat among the five newest entries within 60 seconds raises that entry's count. Its time
  // stays, so the same name at 0, 30 and 70 seconds gives one entry with count 2 and then a new
  // one.
  for (size_t i = 0; i < 5 && i < d->Recent.size(); ++i) {
    auto& e = d->Recent[d->Recent.size() - 1 - i];
    if (e.name == safe && now.Sub(e.time) < std::chrono::seconds(60)) {
      e.count++;
      return;
    }
  }
  d->Recent.push_back({now.Local(), safe, SafeName(listed), SafeName(category), 1});
  if (d->Recent.size() > kRecent) d->Recent.erase(d->Recent.begin(), d->Recent.end() - kRecent);
}

void Stats::Forwarded(std::chrono::nanoseconds took, bool ok) {
  auto d = d_.lock();
  roll(*d);
  if (ok) {
    d->Answered++;
    d->UpstreamN++;
    // Goes through microseconds to keep the fraction: 1500 become 1.5 ms.
    d->UpstreamMs += static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) / 1000;
  } else {
    d->Failed++;
  }
}

StatsView Stats::Snapshot() {
  auto d = d_.lock();
  // Resets without marking the data dirty, so merely looking causes no save.
  if (today() != d->Day) reset(*d);
  StatsView v;
  v.Day = d->Day;
  v.Blocked = d->Blocked;
  for (const auto& [_, n] : d->Blocked) v.BlockedTotal += n;
  v.Answered = d->Answered;
  v.Failed = d->Failed;
  v.UpstreamAvgMs = d->UpstreamN ? d->UpstreamMs / static_cast<double>(d->UpstreamN) : 0;
  v.Recent = d->Recent;
  return v;
}

// Names are cleaned again, as the file may hold anything, and the newest 50 are kept. Counters
// return only if they are from today.
void Stats::Restore(const StatsView& v) {
  auto d = d_.lock();
  d->Recent.clear();
  const size_t from = v.Recent.size() > kRecent ? v.Recent.size() - kRecent : 0;
  for (size_t i = from; i < v.Recent.size(); ++i) {
    auto b = v.Recent[i];
    b.name = SafeName(b.name);
    b.listed = SafeName(b.listed);
    b.category = SafeName(b.category);
    d->Recent.push_back(std::move(b));
  }
  if (v.Day == today()) {
    d->Day = v.Day;
    d->Answered = v.Answered;
    d->Failed = v.Failed;
    d->Blocked = v.Blocked;
    d->UpstreamN = v.Answered;
    // Rebuilds the sum so later averages weigh correctly: 10 answers at 2.5 ms give 25.
    d->UpstreamMs = static_cast<double>(v.Answered) * v.UpstreamAvgMs;
  }
}

// Empties the names but leaves the counters.
void Stats::Clear() {
  auto d = d_.lock();
  d->Recent.clear();
  d->dirty = true;
}

// Call it before Snapshot: a change that falls between the two is then still marked or already in
// the copy.
bool Stats::TakeDirty() {
  auto d = d_.lock();
  const bool was = d->dirty;
  d->dirty = false;
  return was;
}

// An average of 12.0 is written as 12, while 12.5 stays. The bound keeps the conversion to int64_t
// in range.
std::string EncodeStats(const StatsView& v) {
  jsonf::Json j = jsonf::Encode(v);
  // A whole number of milliseconds is written without a fraction.
  if (double ip; std::modf(v.UpstreamAvgMs, &ip) == 0 && std::fabs(ip) < 1e15)
    j["upstreamAvgMs"] = static_cast<int64_t>(ip);
  return jsonf::Dump(j, -1);
}

Result<StatsView> DecodeStats(std::string_view text) {
  StatsView v;
  if (auto st = jsonf::Unmarshal(text, v); !st) return Fail(st.error());
  return v;
}

Status SaveStats(const StatsView& v) { return detail::writeFile(StatsFile(), EncodeStats(v), 0600); }

// A missing or unreadable file gives an empty view instead of an error.
StatsView LoadStats() {
  auto text = ReadFile(StatsFile());
  if (!text) return {};
  auto v = DecodeStats(*text);
  return v ? *v : StatsView{};
}

}  // namespace qvl::virozurav
