// The VirOzurav view: the shield's panel in the settings screen, its summary
// on the home screen, and the facts the what's-new cards need.
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "appapi/internal.h"
#include "appapi/views.h"

namespace qvl::appapi {

namespace {

using json = nlohmann::ordered_json;

// Used when the Source has no Config, so the panel is drawn from default settings instead of
// failing.
const config::Config& Defaults() {
  static const config::Config c = config::Defaults();
  return c;
}

// "Pellwin's DNS blocklists (<the lists' public home>, GPL-3.0)".
std::string Attribution() {
  // Only the first category's first source supplies the address; with no categories or sources the
  // brackets simply start with an empty home.
  const auto& cats = virozurav::AllCategories();
  std::string home;
  if (!cats.empty() && !cats[0].Sources.empty()) home = cats[0].Sources[0].Home;
  return fmt::format("Pellwin's DNS blocklists ({}, GPL-3.0)", home);
}

// Shown when the shield is on but not filtering and no health line gives a reason.
const std::string kStarting = "starting up: the block lists are downloading";

}  // namespace

// The saved stats may belong to an earlier day. Day is compared as zero-padded local text, such as
// "2031-04-07"; on a mismatch the counters are zeroed, so yesterday's blocks never show as
// today's. Recent is left alone, so the latest hits survive midnight.
virozurav::StatsView Source::statsToday() const {
  virozurav::StatsView v = Shield ? Shield->Stats : virozurav::StatsView{};
  const Civil c = Now.Local().Fields();
  if (v.Day != fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day)) {
    v.Blocked.clear();
    v.BlockedTotal = 0;
    v.Answered = 0;
    v.UpstreamAvgMs = 0;
  }
  return v;
}

// Works from the Source alone, with defaults for a missing Config or Shield, so it can be called
// on a partly filled Source.
VirOzuravView Source::VirOzurav() const {
  const config::Config& cfg = Config ? *Config : Defaults();
  static const ShieldData kNone;
  const ShieldData& facts = Shield ? *Shield : kNone;
  const auto& set = cfg.VirOzurav;

  VirOzuravView v;
  v.supported = facts.Supported;
  v.on = set.On && facts.Supported;
  v.allow = set.Allow;
  if (!facts.Supported) v.why = facts.Why;
  v.source = Attribution();
  // A pause that has run out is left out, and an empty pausedUntil is what the summary reads as
  // "not paused".
  if (!set.PausedUntil.IsZero() && Now.Before(set.PausedUntil)) v.pausedUntil = set.PausedUntil;

  const auto today = statsToday();
  v.today = {today.BlockedTotal, today.Answered, today.UpstreamAvgMs};

  for (const auto& cat : virozurav::AllCategories()) {
    VirOzuravList l;
    l.id = cat.ID;
    l.label = cat.Name;
    l.says = cat.SaysHere();
    l.caveat = cat.Caveat;
    l.warn = cat.Warn;
    l.on = std::find(set.Categories.begin(), set.Categories.end(), cat.ID) != set.Categories.end();
    l.recommended = cat.Recommended;
    // One list may draw on several sources. Their counts add up, `updated` keeps the oldest fetch
    // so the list never looks fresher than its stalest part, and `problem` keeps the first error
    // found. Sources of 100 and 250 names give 350, with no check for names they share.
    for (const auto& src : cat.Sources) {
      auto it = facts.Index.find(src.ID);
      if (it == facts.Index.end()) continue;
      l.names += it->second.Count;
      const Time& f = it->second.Fetched;
      if (!f.IsZero() && (l.updated.IsZero() || f.Before(l.updated))) l.updated = f;
      if (l.problem.empty()) l.problem = it->second.LastError;
    }
    if (auto it = today.Blocked.find(cat.ID); it != today.Blocked.end()) l.blockedToday = it->second;
    // Only lists that are switched on count towards the panel's total.
    if (l.on) v.names += l.names;
    v.lists.push_back(std::move(l));
  }

  // Walked backwards, so the last recorded hit comes first on the screen.
  for (auto it = today.Recent.rbegin(); it != today.Recent.rend(); ++it)
    v.recent.push_back(VirOzuravHit{it->time, virozurav::SafeName(it->name), virozurav::SafeName(it->listed),
                                    virozurav::SafeName(it->category), it->count});

  if (v.on) {
    const config::HealthItem* line = nullptr;
    if (State)
      for (const auto& h : State->Health)
        if (h.Name == "VirOzurav") {
          line = &h;
          break;
        }
    // Being engaged is not enough: a failing health line overrules it, while a missing line does
    // not.
    v.filtering = facts.Engaged && (!line || line->OK);
    if (!v.filtering) {
      std::string_view why = line ? std::string_view(line->Detail) : std::string_view();
      // The prefix is 15 characters long; a change to that wording must change the number too.
      if (why.starts_with("not filtering: ")) why.remove_prefix(15);
      v.problem = why.empty() ? kStarting : std::string(why);
    }
  }
  return v;
}

// Derived from the full view, so the home screen and the panel cannot disagree.
VirOzuravSummary Source::virOzuravSummary() const {
  const VirOzuravView v = VirOzurav();
  VirOzuravSummary s;
  s.supported = v.supported;
  s.on = v.on;
  s.filtering = v.filtering;
  s.paused = !v.pausedUntil.IsZero();
  s.blockedToday = v.today.blocked;
  for (const auto& l : v.lists) {
    if (l.on) ++s.lists;
    // A list that has since been switched off still appears here if it blocked something today.
    if (l.blockedToday > 0) s.byCategory.push_back(CategoryCount{l.id, l.label, l.blockedToday});
  }
  // The stable sort keeps categories with equal counts in their table order.
  std::stable_sort(s.byCategory.begin(), s.byCategory.end(),
                   [](const CategoryCount& a, const CategoryCount& b) { return a.count > b.count; });
  return s;
}

whatsnew::VirOzuravFacts VirOzuravView::WhatsNewFacts() const {
  whatsnew::VirOzuravFacts f;
  f.Supported = supported;
  f.On = on;
  for (const auto& l : lists) f.Lists.push_back(whatsnew::Choice{l.id, l.label, l.on});
  return f;
}

// Empty optional texts and zero times are left out, so readers must treat those keys as maybe
// absent. The arrays are created before their loops, so they go out as [] when empty, not null.
nlohmann::ordered_json detail::ToJSON(const VirOzuravView& v) {
  json j;
  j["supported"] = v.supported;
  if (!v.why.empty()) j["why"] = v.why;
  j["on"] = v.on;
  j["filtering"] = v.filtering;
  if (!v.problem.empty()) j["problem"] = v.problem;
  if (!v.pausedUntil.IsZero()) j["pausedUntil"] = v.pausedUntil.RFC3339();
  j["names"] = v.names;
  j["lists"] = json::array();
  for (const auto& l : v.lists) {
    json o;
    o["id"] = l.id;
    o["label"] = l.label;
    o["says"] = l.says;
    if (!l.caveat.empty()) o["caveat"] = l.caveat;
    if (!l.warn.empty()) o["warn"] = l.warn;
    o["on"] = l.on;
    o["recommended"] = l.recommended;
    o["names"] = l.names;
    if (!l.updated.IsZero()) o["updated"] = l.updated.RFC3339();
    if (!l.problem.empty()) o["problem"] = l.problem;
    o["blockedToday"] = l.blockedToday;
    j["lists"].push_back(std::move(o));
  }
  j["allow"] = v.allow;  // an empty list is sent as []
  j["today"] = json{{"blocked", v.today.blocked}, {"answered", v.today.answered}, {"avgMs", v.today.avgMs}};
  j["recent"] = json::array();
  for (const auto& h : v.recent) {
    json o;
    o["time"] = h.time.RFC3339();
    o["name"] = h.name;
    if (!h.listed.empty()) o["listed"] = h.listed;
    o["category"] = h.category;
    o["count"] = h.count;
    j["recent"].push_back(std::move(o));
  }
  j["source"] = v.source;
  j["maxAllow"] = v.maxAllow;
  return j;
}

nlohmann::ordered_json detail::ToJSON(const VirOzuravSummary& s) {
  json j;
  j["supported"] = s.supported;
  j["on"] = s.on;
  j["filtering"] = s.filtering;
  j["paused"] = s.paused;
  j["blockedToday"] = s.blockedToday;
  j["byCategory"] = json::array();
  for (const auto& c : s.byCategory) j["byCategory"].push_back(json{{"id", c.id}, {"label", c.label}, {"count", c.count}});
  j["lists"] = s.lists;
  return j;
}

// With the replace handler, invalid UTF-8 in a name or an error text becomes a replacement
// character; the default handler would throw and lose the whole view.
std::string VirOzuravView::JSON() const {
  return detail::ToJSON(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string VirOzuravSummary::JSON() const {
  return detail::ToJSON(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qvl::appapi
