// The pieces several views share: the stand-ins for missing settings and
// state, the bait summary and order, the update view and the preset records.
#include <algorithm>
#include <map>
#include <set>

#include "appapi/viewrec.h"
#include "base/text.h"

namespace qvl::jsonf {

using namespace qvl::appapi::detail;

// Supplies what several views have in common: field tables for the shared records, fallbacks for
// absent settings and state, and builders that condense a Source into records. The builders read
// settings and state through ConfigOf and StateOf, so they need no checks for absence. baitIDs
// decides which baits count and in what order, and baitsSummary builds its totals and tags on that
// list. The builders leave the Source unchanged and return fresh records.
const Table<HealthView>& TableOf<HealthView>::Get() {
  static const Table<HealthView> t = {F("name", &HealthView::name), F("ok", &HealthView::ok),
                                      F("detail", &HealthView::detail, Mode::OmitEmpty)};
  return t;
}

const Table<Switchable>& TableOf<Switchable>::Get() {
  static const Table<Switchable> t = {F("on", &Switchable::on), F("supported", &Switchable::supported)};
  return t;
}

const Table<KindCount>& TableOf<KindCount>::Get() {
  static const Table<KindCount> t = {F("category", &KindCount::category), F("total", &KindCount::total),
                                     F("healthy", &KindCount::healthy)};
  return t;
}

const Table<BaitTag>& TableOf<BaitTag>::Get() {
  static const Table<BaitTag> t = {F("id", &BaitTag::id), F("label", &BaitTag::label), F("icon", &BaitTag::icon),
                                   F("health", &BaitTag::health)};
  return t;
}

const Table<BaitsSummary>& TableOf<BaitsSummary>::Get() {
  static const Table<BaitsSummary> t = {
      F("total", &BaitsSummary::total),
      F("healthy", &BaitsSummary::healthy),
      F("lastCheck", &BaitsSummary::lastCheck, Mode::OmitEmpty),
      F("byKind", &BaitsSummary::byKind, Mode::AlwaysSet),
      F("tags", &BaitsSummary::tags, Mode::AlwaysSet),
  };
  return t;
}

const Table<UpdateView>& TableOf<UpdateView>::Get() {
  // The key "auto" differs from its member autoUpdate because auto is a reserved word in C++.
  static const Table<UpdateView> t = {
      F("version", &UpdateView::version),
      F("latest", &UpdateView::latest, Mode::OmitEmpty),
      F("available", &UpdateView::available),
      F("auto", &UpdateView::autoUpdate),
      F("beta", &UpdateView::beta),
      F("updatable", &UpdateView::updatable),
      F("lastCheck", &UpdateView::lastCheck, Mode::OmitEmpty),
      F("lastResult", &UpdateView::lastResult, Mode::OmitEmpty),
      F("updatedAt", &UpdateView::updatedAt, Mode::OmitEmpty),
  };
  return t;
}

const Table<PresetRec>& TableOf<PresetRec>::Get() {
  static const Table<PresetRec> t = {F("id", &PresetRec::id), F("name", &PresetRec::name),
                                     F("says", &PresetRec::says)};
  return t;
}

const Table<PresetOptionRec>& TableOf<PresetOptionRec>::Get() {
  static const Table<PresetOptionRec> t = {F("id", &PresetOptionRec::id), F("name", &PresetOptionRec::name),
                                           F("says", &PresetOptionRec::says),
                                           F("does", &PresetOptionRec::does, Mode::AlwaysSet)};
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::appapi {

namespace detail {

// The reference points into src when it has settings, so it must not outlive src; otherwise it
// points to defaults made once and kept until the program ends.
const config::Config& ConfigOf(const Source& src) {
  static const config::Config defaults = config::Defaults();
  return src.Config ? *src.Config : defaults;
}

// The same lifetime rule as for ConfigOf holds here.
const config::State& StateOf(const Source& src) {
  static const config::State empty;
  return src.State ? *src.State : empty;
}

// Either separator counts, whichever comes last: "C:\Tools\a.exe" gives "a.exe". A path without
// one is returned whole, and one that ends in a separator gives an empty string.
std::string LastElement(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Every status other than the two named here, an empty one included, becomes "error". Retired
// baits would too, so baitsSummary relies on baitIDs to drop them first.
std::string HealthWord(std::string_view status) {
  if (status == "ok") return "ok";
  if (status == "missing") return "missing";
  return "error";
}

std::vector<HealthView> HealthOf(const config::State& st) {
  std::vector<HealthView> out;
  for (const auto& h : st.Health) out.push_back({h.Name, h.OK, h.Detail});
  return out;
}

std::vector<std::string> baitIDs(const Source& src) {
  std::vector<std::string> ids;
  for (const auto& [id, b] : StateOf(src).Baits)
    if (b.Status != "retired") ids.push_back(id);
  // Sorted by catalog rank, then by id, so the order is fully settled: b and a with rank 1 and z
  // with rank 0 come out as z, a, b. Only the rank is used, so the name passed is empty.
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    const int ra = baitInfo(a, "").Rank, rb = baitInfo(b, "").Rank;
    return ra != rb ? ra < rb : a < b;
  });
  return ids;
}

BaitsSummary baitsSummary(const Source& src) {
  const auto& st = StateOf(src);
  BaitsSummary s;
  for (const auto& id : baitIDs(src)) {
    // at finds each id, because baitIDs took them from this same state.
    const auto& b = st.Baits.at(id);
    const auto info = baitInfo(id, b.Name);
    const std::string health = HealthWord(b.Status);
    ++s.total;
    if (health == "ok") ++s.healthy;
    auto kind = std::find_if(s.byKind.begin(), s.byKind.end(),
                             [&](const KindCount& k) { return k.category == info.Category; });
    // The first bait of a category adds its entry. insert may move the vector's storage, so kind
    // must take the iterator it returns.
    if (kind == s.byKind.end()) kind = s.byKind.insert(s.byKind.end(), KindCount{info.Category, 0, 0});
    ++kind->total;
    if (health == "ok") ++kind->healthy;
    // Keeps the latest check of the listed baits; it stays zero when none has been checked.
    if (!b.LastCheck.IsZero() && (s.lastCheck.IsZero() || b.LastCheck.After(s.lastCheck))) s.lastCheck = b.LastCheck;
    s.tags.push_back({id, info.Label, info.Icon, health});
  }
  const auto& order = categoryOrder();
  // A category absent from the order gets the position after the last one, so with three listed it
  // gets 3. The stable sort then keeps such categories in the order they were first met.
  auto place = [&](const KindCount& k) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), k.category) - order.begin());
  };
  std::stable_sort(s.byKind.begin(), s.byKind.end(),
                   [&](const KindCount& a, const KindCount& b) { return place(a) < place(b); });
  return s;
}

UpdateView updateView(const Source& src) {
  const auto& cfg = ConfigOf(src);
  const auto& st = StateOf(src);
  UpdateView u;
  u.version = src.Version;
  u.autoUpdate = cfg.AutoUpdate;
  // Spaces around the word and its case do not matter, so " Beta " selects the beta channel.
  u.beta = EqualFold(TrimSpace(cfg.UpdateChannel), "beta");
  u.updatable = src.Updatable;
  // Without an update record the view still carries the version and settings, and available stays
  // false.
  if (!st.Update) return u;
  u.latest = st.Update->Latest;
  u.lastResult = st.Update->LastResult;
  u.lastCheck = st.Update->LastCheck;
  u.updatedAt = st.Update->UpdatedAt;
  // Newer is a std::function that may be unset, and calling an empty one throws.
  if (!u.latest.empty() && src.Updatable && src.Newer) {
    auto parsed = parseVersion(u.latest);
    // Text that does not parse counts as not beta and is left for Newer to judge.
    const bool betaLatest = parsed && parsed->pre != (1 << 30);
    // Off the beta channel a beta is never marked available, though latest still shows it.
    if (u.beta || !betaLatest) u.available = src.Newer(src.Version, u.latest);
  }
  return u;
}

PresetRec PresetOf(const config::Config& cfg) {
  auto p = presetView(cfg);
  return {p.id, p.name, p.says};
}

std::vector<PresetOptionRec> PresetOptionsRec() {
  std::vector<PresetOptionRec> out;
  // Here says goes through MachineText, while PresetOf passes on its text as it got it.
  for (const auto& p : presetOptions()) out.push_back({p.id, p.name, MachineText(p.says), p.does});
  return out;
}

}  // namespace detail

}  // namespace qvl::appapi
