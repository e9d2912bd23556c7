// The pure rules of the copies: policy, scope, due, room, pruning and holds.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "paths/paths.h"
#include "platform/proc.h"
#include "undo/internal.h"

namespace qvl::undo {

using namespace std::chrono_literals;

Policy PolicyOf(const config::Undo& u) {
  Policy p;
  p.Every = u.Every();
  p.Keep = std::min<std::chrono::nanoseconds>(u.Keep(), 24h);
  p.CapPercent = u.Cap();
  return p;
}

Scoped Scope(const config::UserInfo& u) {
  Scoped s;
  const std::string home = u.Profile.empty() ? "" : paths::Lexical(u.Profile);
  if (!home.empty()) s.Roots.push_back(home);
  for (const std::string* f : {&u.Desktop, &u.Documents, &u.Downloads}) {
    if (f->empty()) continue;
    const std::string d = paths::Lexical(*f);
    if (!home.empty() && within(d, home)) continue;
    s.Roots.push_back(d);
  }
  s.Excluded = [home](const std::string& path) {
    if (home.empty() || !within(path, home)) return false;
    const std::string p = paths::Lexical(path);
    if (p.size() <= home.size() + 1) return false;
    std::string_view rest = std::string_view(p).substr(home == "/" ? 1 : home.size() + 1);
    if (rest.empty()) return false;
    std::string_view first = rest.substr(0, rest.find('/'));
    return first.starts_with(".") || EqualFold(first, "Library");
  };
  return s;
}

bool within(std::string_view path, std::string_view root, bool fold) {
  if (root.empty() || root == ".") return false;
  std::string p = paths::Lexical(path), r = paths::Lexical(root);
  if (fold) p = ToLower(p), r = ToLower(r);
  // Both cleaned: the same folder, or the root and a slash begin the path.
  // (A relative path is never within an absolute root, nor the reverse.)
  if ((p[0] == '/') != (r[0] == '/')) return false;
  if (p == r) return true;
  if (r == "/") return p.size() > 1;
  if (r == "." ) return false;
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

bool Due(const Policy& p, const std::string& volume, const std::vector<config::UndoCopy>& own, const Time& now) {
  std::optional<Time> newest;
  for (const auto& c : own)
    if (c.Volume == volume && (!newest || c.Created.After(*newest))) newest = c.Created;
  if (!newest) return true;
  if (now.Sub(*newest) >= p.Every) return true;
  return newest->Sub(now) > 1h;
}

namespace {
int64_t ownSpace(const undo::Space& s) { return std::max<int64_t>(0, s.Used - s.Others); }
}  // namespace

std::string Room(const Policy& p, const undo::Space& s) {
  if (s.Total <= 0) return "";
  if (s.Free * 100 < p.MinFreePercent * s.Total) return fmt::format("less than {}% of the disk is free", p.MinFreePercent);
  if (s.Known && ownSpace(s) * 100 >= p.CapPercent * s.Total)
    return fmt::format("QVL's copies already take {}% of the disk, its limit", p.CapPercent);
  return "";
}

std::vector<Drop> Prune(const Policy& p, const std::string& volume, const std::vector<config::UndoCopy>& own,
                        const undo::Space& s, const Time& now) {
  std::vector<config::UndoCopy> cs;
  for (const auto& c : own)
    if (c.Volume == volume) cs.push_back(c);
  std::stable_sort(cs.begin(), cs.end(), [](const auto& a, const auto& b) { return a.Created.Before(b.Created); });
  auto held = [&](const config::UndoCopy& c) { return c.Held.After(now); };
  std::vector<Drop> out;
  std::set<std::string> dropped;
  for (const auto& c : cs) {
    if (!held(c) && now.Sub(c.Created) > p.Keep) {
      out.push_back({c, "older than " + days(p.Keep)});
      dropped.insert(c.ID);
    } else if (c.Created.Sub(now) > 24h) {
      out.push_back({c, "made while the clock was wrong"});
      dropped.insert(c.ID);
    }
  }
  auto remaining = [&] {
    std::vector<const config::UndoCopy*> r;
    for (const auto& c : cs)
      if (!dropped.count(c.ID)) r.push_back(&c);
    return r;
  };
  for (auto r = remaining(); static_cast<int>(r.size()) > p.MaxCopies; r = remaining()) {
    const config::UndoCopy* victim = nullptr;
    for (auto* c : r)
      if (!held(*c)) {
        victim = c;
        break;
      }
    if (!victim) break;
    out.push_back({*victim, fmt::format("more than {} copies", p.MaxCopies)});
    dropped.insert(victim->ID);
  }
  if (s.Total > 0) {
    const bool lowFree = s.Free * 100 < p.MinFreePercent * s.Total;
    const bool overCap = s.Known && ownSpace(s) * 100 > p.CapPercent * s.Total;
    if (lowFree || overCap) {
      auto r = remaining();
      for (size_t i = 0; i + 1 < r.size(); ++i) {
        if (held(*r[i])) continue;
        out.push_back({*r[i], lowFree ? fmt::format("less than {}% of the disk was free", p.MinFreePercent)
                                      : fmt::format("QVL's copies took more than {}% of the disk", p.CapPercent)});
        break;
      }
    }
  }
  return out;
}

std::string days(std::chrono::nanoseconds d) {
  const auto h = static_cast<int64_t>(std::llround(std::chrono::duration<double, std::ratio<3600>>(d).count()));
  if (h % 24 == 0) return h == 24 ? "a day" : fmt::format("{} days", h / 24);
  return h == 1 ? "an hour" : fmt::format("{} hours", h);
}

std::vector<config::UndoCopy> Hold(const std::vector<config::UndoCopy>& own, const Time& start,
                                   const std::string& alert_id, const Time& until) {
  std::vector<config::UndoCopy> out = own;
  std::map<std::string, size_t> pick;  // volume -> index
  for (size_t i = 0; i < out.size(); ++i) {
    if (!TakenBefore(TakenBy(out[i]), start)) continue;
    auto it = pick.find(out[i].Volume);
    if (it == pick.end() || out[i].Created.After(out[it->second].Created)) pick[out[i].Volume] = i;
  }
  for (const auto& [v, i] : pick) {
    auto& c = out[i];
    if (until.After(c.Held)) c.Held = until;
    if (std::find(c.HeldFor.begin(), c.HeldFor.end(), alert_id) == c.HeldFor.end()) c.HeldFor.push_back(alert_id);
  }
  return out;
}

Time TakenBy(const Copy& c) { return c.Taken.IsZero() ? c.Created.Add(1s) : c.Taken; }

Time TakenBy(const config::UndoCopy& c) {
  // A record whose creation time is not the second its ID names holds the
  // time the copy was taken by.
  if (auto d = parseDate(c.ID); d && c.Created == d->At) return c.Created.Add(1s);
  return c.Created;
}

bool TakenBefore(const Time& by, const Time& start) { return by.Before(start.Add(-platform::StartUncertainty())); }

}  // namespace qvl::undo
