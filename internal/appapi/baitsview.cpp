// The baits screen (every planted bait with its health, files, touches and
// whether it can be planted afresh) and the catalog screen (every kind of bait
// with whether it fits this Mac and is planted).
#include <algorithm>
#include <map>
#include <set>

#include "appapi/viewrec.h"
#include "baits/plant.h"

namespace qvl::appapi::detail {

// One file of a bait; tripwire carries the Audit flag of the planted file.
struct BaitFileRec {
  std::string path;
  bool tripwire = false;
  int64_t size = 0;
};

// Baits fills this by position. The first two members are both strings, so swapping them would
// still compile and show the program as the alert ID.
struct TouchRec {
  std::string alertId, program;
  Time time;
  std::string outcome, access;
};

// One row of the baits screen. Either replant is true and replantWhy is empty, or replant is false
// and replantWhy gives the reason.
struct BaitRec {
  std::string id, label, icon, name, description, category, kind, health, healthNote;
  bool custom = false;
  Time createdAt, lastCheck;
  std::vector<BaitFileRec> files;
  // Tells the page only that some file has stored text; the text itself is not part of the record.
  bool hasText = false;
  std::vector<TouchRec> touchedBy;
  bool replant = false;
  std::string replantWhy;
};

// The root of the baits screen. The totals come from baitsSummary and are not counted from items.
struct BaitsView {
  int schema = 1;
  int total = 0, healthy = 0;
  Time lastCheck;
  std::vector<BaitRec> items;
  std::vector<HealthView> checks;
  bool serviceRunning = false;
  // A fixed list; Baits never changes it.
  std::vector<std::string> absent{"heartbeatTrace"};
};

// One row of the catalog screen. A planted item is always available and has no reason; health is
// set for planted items only.
struct CatalogItem {
  std::string id, label, icon, name, category, kind, description, caveat, synced;
  bool recommended = false, planted = false, available = false;
  std::string reason, health;
};

struct CatalogView {
  int schema = 1;
  std::vector<std::string> categories;
  std::vector<CatalogItem> items;
};

}  // namespace qvl::appapi::detail

// Declares the TableOf specialisation of each record ahead of its Get below, so a new record type
// needs a line here and a definition there.
QVL_VIEW_TABLE(BaitFileRec)
QVL_VIEW_TABLE(TouchRec)
QVL_VIEW_TABLE(BaitRec)
QVL_VIEW_TABLE(BaitsView)
QVL_VIEW_TABLE(CatalogItem)
QVL_VIEW_TABLE(CatalogView)

namespace qvl::jsonf {

using namespace qvl::appapi::detail;

// The table is built on the first call and kept for the life of the program, so the returned
// reference stays valid. The quoted names are what the page reads, so renaming one breaks the page
// even though this compiles.
const Table<BaitFileRec>& TableOf<BaitFileRec>::Get() {
  static const Table<BaitFileRec> t = {F("path", &BaitFileRec::path), F("tripwire", &BaitFileRec::tripwire),
                                       F("size", &BaitFileRec::size)};
  return t;
}

const Table<TouchRec>& TableOf<TouchRec>::Get() {
  static const Table<TouchRec> t = {F("alertId", &TouchRec::alertId), F("program", &TouchRec::program),
                                    F("time", &TouchRec::time), F("outcome", &TouchRec::outcome),
                                    F("access", &TouchRec::access)};
  return t;
}

// A new member of BaitRec needs a row here as well. OmitEmpty marks what a bait may lack: a health
// note, its times, a reason against replanting. The lists use AlwaysSet.
const Table<BaitRec>& TableOf<BaitRec>::Get() {
  static const Table<BaitRec> t = {
      F("id", &BaitRec::id),
      F("label", &BaitRec::label),
      F("icon", &BaitRec::icon),
      F("name", &BaitRec::name),
      F("description", &BaitRec::description),
      F("category", &BaitRec::category),
      F("kind", &BaitRec::kind),
      F("health", &BaitRec::health),
      F("healthNote", &BaitRec::healthNote, Mode::OmitEmpty),
      F("custom", &BaitRec::custom),
      F("createdAt", &BaitRec::createdAt, Mode::OmitEmpty),
      F("lastCheck", &BaitRec::lastCheck, Mode::OmitEmpty),
      F("files", &BaitRec::files, Mode::AlwaysSet),
      F("hasText", &BaitRec::hasText),
      F("touchedBy", &BaitRec::touchedBy, Mode::AlwaysSet),
      F("replant", &BaitRec::replant),
      F("replantWhy", &BaitRec::replantWhy, Mode::OmitEmpty),
  };
  return t;
}

const Table<BaitsView>& TableOf<BaitsView>::Get() {
  static const Table<BaitsView> t = {
      F("schema", &BaitsView::schema),
      F("total", &BaitsView::total),
      F("healthy", &BaitsView::healthy),
      F("lastCheck", &BaitsView::lastCheck, Mode::OmitEmpty),
      F("items", &BaitsView::items, Mode::AlwaysSet),
      F("checks", &BaitsView::checks, Mode::AlwaysSet),
      F("serviceRunning", &BaitsView::serviceRunning),
      F("absent", &BaitsView::absent, Mode::AlwaysSet),
  };
  return t;
}

// The optional fields are those Catalog may leave empty: reason and health depend on the item's
// state, caveat and synced on the kind of bait.
const Table<CatalogItem>& TableOf<CatalogItem>::Get() {
  static const Table<CatalogItem> t = {
      F("id", &CatalogItem::id),
      F("label", &CatalogItem::label),
      F("icon", &CatalogItem::icon),
      F("name", &CatalogItem::name),
      F("category", &CatalogItem::category),
      F("kind", &CatalogItem::kind),
      F("description", &CatalogItem::description),
      F("caveat", &CatalogItem::caveat, Mode::OmitEmpty),
      F("synced", &CatalogItem::synced, Mode::OmitEmpty),
      F("recommended", &CatalogItem::recommended),
      F("planted", &CatalogItem::planted),
      F("available", &CatalogItem::available),
      F("reason", &CatalogItem::reason, Mode::OmitEmpty),
      F("health", &CatalogItem::health, Mode::OmitEmpty),
  };
  return t;
}

const Table<CatalogView>& TableOf<CatalogView>::Get() {
  static const Table<CatalogView> t = {
      F("schema", &CatalogView::schema),
      F("categories", &CatalogView::categories, Mode::AlwaysSet),
      F("items", &CatalogView::items, Mode::AlwaysSet),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::appapi {

// Joins three sources: the state says what is planted, the config what is still wanted, and the
// alerts who touched it. The touches are gathered first, by bait ID, so that the main loop needs
// one lookup per bait.
std::string Baits(const Source& src) {
  using namespace detail;
  const auto& cfg = ConfigOf(src);
  const auto& st = StateOf(src);
  BaitsView v;
  const auto sum = baitsSummary(src);
  v.total = sum.total;
  v.healthy = sum.healthy;
  v.lastCheck = sum.lastCheck;
  v.checks = HealthOf(st);
  v.serviceRunning = src.ServiceRunning;

  std::set<std::string> chosen;
  for (const auto& b : cfg.Baits) chosen.insert(b.ID);

  // One touch per alert and bait, from the alert's first hit on it.
  std::map<std::string, std::vector<TouchRec>> touches;
  for (const auto& a : src.Alerts) {
    // Starts afresh for each alert: an alert that hit x, x and y adds one touch to x and one to y,
    // and a second alert on x adds another.
    std::set<std::string> seen;
    for (const auto& hit : a.Baits) {
      if (!seen.insert(hit.ID).second) continue;
      touches[hit.ID].push_back({a.ID, exeName(a), hit.Time, outcome(src, a), hit.Access});
    }
  }

  for (const auto& id : baitIDs(src)) {
    // at() throws on an unknown key, so baitIDs may return only IDs that are in the state's Baits.
    const auto& b = st.Baits.at(id);
    const auto info = baitInfo(id, b.Name);
    BaitRec r;
    r.id = id;
    r.label = info.Label;
    r.icon = info.Icon;
    r.name = b.Name;
    r.description = info.Blurb;
    r.category = info.Category;
    r.kind = b.Kind;
    r.health = HealthWord(b.Status);
    r.healthNote = b.StatusNote;
    r.custom = id.starts_with("custom-");
    r.createdAt = b.CreatedAt;
    r.lastCheck = b.LastCheck;
    for (const auto& f : b.Files) {
      r.files.push_back({f.Path, f.Audit, f.Size});
      // One file with text is enough; later files without any don't reset it.
      r.hasText = r.hasText || !f.Text.empty();
    }
    // Uses find because operator[] would add an empty entry for each bait nobody touched. Touches
    // keep the order of src.Alerts.
    if (auto it = touches.find(id); it != touches.end()) r.touchedBy = it->second;
    // An empty answer means the bait can be planted again; any other text is the reason it can't.
    const std::string why = baits::Replantable(&b);
    // In the state but no longer in the config means the bait is on its way out. This reason comes
    // first, even when Replantable has one of its own.
    if (!chosen.contains(id))
      r.replantWhy = "it's being taken away";
    else if (!why.empty())
      r.replantWhy = why;
    else
      r.replant = true;
    v.items.push_back(std::move(r));
  }
  return Text(v);
}

// Starts each item from the plan's verdict on availability, then lets the recorded state override
// it: first for a planted bait, then for one that waits for permission.
std::string Catalog(const Source& src) {
  using namespace detail;
  const auto& cfg = ConfigOf(src);
  const auto& st = StateOf(src);
  CatalogView v;
  for (const auto& av : src.Plan) {
    const auto& spec = av.Spec;
    // Keeps the categories in the order the plan first names them; a sorted set would lose that
    // order.
    if (std::find(v.categories.begin(), v.categories.end(), spec.Category) == v.categories.end())
      v.categories.push_back(spec.Category);
    const auto info = baitInfo(spec.ID, spec.Name);
    CatalogItem it;
    it.id = spec.ID;
    it.label = info.Label;
    it.icon = info.Icon;
    it.name = spec.Name;
    it.category = spec.Category;
    it.kind = spec.Kind;
    it.description = spec.Description;
    it.caveat = spec.Caveat;
    // Synced is an optional function, and calling an empty one would throw.
    if (spec.Synced) it.synced = spec.Synced(cfg.User);
    it.recommended = spec.Default;
    it.available = av.Available;
    it.reason = av.Reason;
    // What is planted overrides the plan: a bait the plan calls unavailable still shows as
    // available, without a reason, while it is in place. A retired entry counts as not planted, so
    // the plan's answer stands.
    if (auto b = st.Baits.find(spec.ID); b != st.Baits.end() && b->second.Status != "retired") {
      it.planted = it.available = true;
      it.reason.clear();
      it.health = HealthWord(b->second.Status);
    }
    // Has to follow the block above, which sets planted. A waiting bait is shown as unavailable
    // even if the plan allows it, and the permission reason replaces the plan's; a planted one is
    // left alone.
    if (!it.planted && st.Waiting.contains(spec.ID)) {
      it.available = false;
      it.reason = std::string(waitingReason());
    }
    v.items.push_back(std::move(it));
  }
  return Text(v);
}

}  // namespace qvl::appapi
