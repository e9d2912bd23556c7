/*
 * Decides which feature cards to show after an update and keeps the small JSON file behind that
 * decision. cardAt loads the State, hands its base version and seen IDs to Due along with the
 * caller's facts, and stores at once the cards Due rules out. Cards it returns as due aren't
 * marked here, so the caller reports them through MarkSeen once shown. MarkFresh suits a new
 * install: it records the version as base and all built-in cards as seen. Built-in order is shared
 * by the cards, the stored IDs and the results.
 */
#include "whatsnew/whatsnew.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::jsonf {
template <>
struct TableOf<whatsnew::State> {
  static constexpr const char* kName = "State";
  static const Table<whatsnew::State>& Get() {
    using S = whatsnew::State;
    // The strings are the on-disk keys. An empty base is left out of the file, so an install that
    // was only ever marked holds just "seen" and "at".
    static const Table<S> t = {F("base", &S::Base, Mode::OmitEmpty), F("seen", &S::Seen, Mode::AlwaysSet),
                               F("at", &S::At)};
    return t;
  }
};
}  // namespace qvl::jsonf

namespace qvl::whatsnew {

namespace {

// Larger files are taken as damaged.
constexpr off_t kMaxFile = 16384;

// Known card IDs, each once, in built-in order.
std::vector<std::string> Reduce(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // Looping over the built-in cards rather than over ids is what drops unknown IDs and duplicates
  // and fixes the order: {"undo", "x", "app", "undo"} becomes {"app", "undo"}.
  for (const auto& it : Builtin())
    if (std::find(ids.begin(), ids.end(), it.id) != ids.end()) out.push_back(it.id);
  return out;
}

bool Has(const std::vector<std::string>& xs, std::string_view x) { return std::find(xs.begin(), xs.end(), x) != xs.end(); }

std::optional<int> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing text and values too large for an int both fail here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // from_chars accepts a leading minus, so "-5" gets this far and is refused here.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return n;
}

// The trailing run of digits and what comes before it.
std::pair<std::string_view, std::string_view> SplitDigits(std::string_view s) {
  // "beta.10" splits into "beta." and "10"; with no digit at the end the second part is empty,
  // which Number turns into nullopt.
  size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  return {s.substr(0, i), s.substr(i)};
}

int Sign(int x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); }

// Takes its own copy of the state, so stamping the time leaves the caller's untouched. The time is
// stored in UTC: 05:06:07 at +1 hour is written as 04:06:07Z.
Status WriteAt(const std::string& path, State st, const Time& now) {
  st.At = now.UTC();
  return WriteFileAtomic(path, jsonf::Dump(jsonf::Encode(st), -1) + "\n");
}

}  // namespace

const std::vector<Item>& Builtin() {
  // Built once on the first call and kept until the program ends, so references to it stay valid.
  // IDs are stored in users' files: renaming one makes Reduce drop the old entry and the card
  // counts as unseen.
  static const std::vector<Item> items = [] {
    std::vector<Item> v;
    Item app;
    app.id = "app", app.since = "v0.10.3", app.icon = "shield", app.color = "green", app.kicker = "New";
    app.title = "QVL has an app now";
    app.text =
        "Everything QVL does, in one window: what it caught and why, your baits, and every setting. The terminal still "
        "works as before, and your settings came along.";
    app.points = {
        {"home", "Home", "Are you protected? The safe test is one click away.", "home"},
        {"history", "History", "Every catch, with its full report.", "history"},
        {"hook", "Baits", "The fakes QVL planted for stealers.", "baits"},
        {"sliders", "Settings", "Every setting the terminal has, and more.", "settings"},
    };
    v.push_back(app);

    Item vz;
    vz.id = "virozurav", vz.since = "v0.10.3", vz.icon = "virozurav", vz.color = "green";
    vz.kicker = "New: VirOzurav", vz.title = "Block bad sites";
    vz.text =
        "VirOzurav keeps every app on this PC away from sites on public block lists. If QVL ever stops, your internet "
        "works as before. It stays off unless you turn it on.";
    vz.note = "More lists, such as telemetry, adult sites and gambling, are in Settings \u203a VirOzurav.";
    // The empty braces are the choices, which Due fills from the shield's current lists; the last
    // braces name the lists to offer, in order.
    vz.action = Action{"virozurav-list", "on", "Turn on", "VirOzurav is on.", {}, {"malware", "ads"}};
    vz.When = "virozurav-off";
    v.push_back(vz);

    Item undo;
    undo.id = "undo", undo.since = "v0.10.3", undo.icon = "history", undo.color = "ice";
    undo.kicker = "New: ransomware undo", undo.title = "Get your files back after ransomware";
    undo.text =
        "If you turn it on, QVL has the system keep a copy of your disk every few hours. If QVL ever stops ransomware, "
        "it shows which of your files the attack changed and puts them back as they were. It's off: it uses disk "
        "space, so turn it on in Settings \u203a Undo if you want it.";
    undo.note = "Windows: at most 3% of the disk; Mac: copies kept a day.";
    undo.open = Place{"settings", "undo", "Open Settings \u203a Undo"};
    undo.When = "undo-off";
    v.push_back(undo);
    return v;
  }();
  return items;
}

std::vector<std::string> IDs() {
  std::vector<std::string> ids;
  for (const auto& it : Builtin()) ids.push_back(it.id);
  return ids;
}

// When and choose stay internal and are left out. Optional parts are absent rather than empty, so
// the page tests for the key.
std::string ItemsJSON(const std::vector<Item>& items) {
  // Starting as an array makes an empty list print as [] instead of null.
  jsonf::Json a = jsonf::Json::array();
  for (const auto& it : items) {
    jsonf::Json j;
    j["id"] = it.id;
    j["since"] = it.since;
    j["icon"] = it.icon;
    j["color"] = it.color;
    j["kicker"] = it.kicker;
    j["title"] = it.title;
    j["text"] = it.text;
    if (!it.note.empty()) j["note"] = it.note;
    if (!it.points.empty()) {
      j["points"] = jsonf::Json::array();
      for (const auto& p : it.points)
        j["points"].push_back(jsonf::Json{{"icon", p.icon}, {"title", p.title}, {"text", p.text}, {"screen", p.screen}});
    }
    if (it.action) {
      jsonf::Json ac;
      ac["kind"] = it.action->kind;
      ac["arg"] = it.action->arg;
      ac["label"] = it.action->label;
      ac["done"] = it.action->done;
      if (!it.action->choices.empty()) {
        ac["choices"] = jsonf::Json::array();
        for (const auto& c : it.action->choices)
          ac["choices"].push_back(jsonf::Json{{"id", c.id}, {"label", c.label}, {"on", c.on}});
      }
      j["action"] = std::move(ac);
    }
    if (it.open) {
      jsonf::Json o;
      o["screen"] = it.open->screen;
      if (!it.open->tab.empty()) o["tab"] = it.open->tab;
      o["label"] = it.open->label;
      j["open"] = std::move(o);
    }
    a.push_back(std::move(j));
  }
  return jsonf::Dump(a, -1);
}

// ---- versions --------------------------------------------------------------------

std::optional<detail::Parsed> detail::parse(std::string_view v) {
  v = TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  // Cutting at the first "-" or "+" reads "v0.10.3-beta.1" as 0.10.3; with neither present,
  // find_first_of gives npos and the whole text stays.
  v = v.substr(0, v.find_first_of("-+"));
  const auto parts = Split(v, ".");
  if (parts.size() != 3) return std::nullopt;
  Parsed p;
  int* into[] = {&p.major, &p.minor, &p.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = Number(parts[i]);
    if (!n) return std::nullopt;
    *into[i] = *n;
  }
  return p;
}

std::string detail::preTag(std::string_view v) {
  v = TrimSpace(v);
  // The build part goes first, because it may hold a dash of its own: "v1.2.3-beta.4+x-y" gives
  // "beta.4".
  v = v.substr(0, v.find('+'));
  const size_t dash = v.find('-');
  return dash == std::string_view::npos ? "" : std::string(v.substr(dash + 1));
}

bool detail::reached(std::string_view running, std::string_view since) {
  auto a = parse(running), b = parse(since);
  // An unreadable version such as "dev" counts as having reached every card. Since parse drops the
  // tag, a beta of 0.10.3 also reaches the cards of 0.10.3.
  if (!a || !b) return true;
  return std::tie(a->major, a->minor, a->patch) >= std::tie(b->major, b->minor, b->patch);
}

int detail::preCmp(std::string_view a, std::string_view b) {
  auto [pa, da] = SplitDigits(a);
  auto [pb, db] = SplitDigits(b);
  auto na = Number(da), nb = Number(db);
  // Same prefix and numbers at the end compare as numbers, so "beta.10" is above "beta.9", which
  // text order would reverse. Neither number can be negative, so the subtraction can't overflow.
  if (na && nb && pa == pb) return Sign(*na - *nb);
  return Sign(a.compare(b));
}

bool detail::hadAtStart(std::string_view base, std::string_view since) {
  auto a = parse(base), b = parse(since);
  // An empty or unreadable base proves nothing about what the user started with, so the card may
  // still be shown.
  if (!a || !b) return false;
  const auto x = std::tie(a->major, a->minor, a->patch), y = std::tie(b->major, b->minor, b->patch);
  if (x > y) return true;
  if (x < y) return false;
  const std::string ta = preTag(base), tb = preTag(since);
  // The three numbers are equal from here on, so the tags decide: a release base had the feature,
  // while a beta base came before a card dated to the release.
  if (ta.empty()) return true;
  if (tb.empty()) return false;
  return preCmp(ta, tb) >= 0;
}

// ---- the decision --------------------------------------------------------------------

Decision Due(std::string_view version, const VirOzuravFacts* shield, const UndoFacts* undo, std::string_view base,
             const std::vector<std::string>& seen, const Time&) {
  Decision d;
  for (const auto& card : Builtin()) {
    if (Has(seen, card.id)) continue;
    if (!detail::reached(version, card.since) || detail::hadAtStart(base, card.since)) continue;
    if (card.When == "virozurav-off") {
      // Null facts mean not known yet: the card is neither due nor skipped, so a later call with
      // facts can still decide it.
      if (!shield) continue;
      // Unsupported or already on rules the card out, and cardAt makes that lasting.
      if (!(shield->Supported && !shield->On)) {
        d.skipped.push_back(card.id);
        continue;
      }
    } else if (card.When == "undo-off") {
      if (!undo) continue;
      if (!(undo->Supported && !undo->On)) {
        d.skipped.push_back(card.id);
        continue;
      }
    } else if (!card.When.empty()) {
      // A condition this code doesn't know is skipped rather than shown.
      d.skipped.push_back(card.id);
      continue;
    }
    Item it = card;
    if (it.action) {
      it.action->choices.clear();
      if (it.action->kind == "virozurav-list" && shield)
        for (const auto& id : it.action->choose)
          for (const auto& l : shield->Lists)
            if (l.id == id) {
              // Labels come from the shield, the order from choose, and each choice starts ticked
              // whatever the list's own state. An ID the shield doesn't list is left out.
              it.action->choices.push_back(Choice{id, l.label, true});
              break;
            }
    }
    d.due.push_back(std::move(it));
  }
  return d;
}

// ---- the file ---------------------------------------------------------------------------

State LoadAt(const std::string& path) {
  struct stat st{};
  // No file at all means nothing has been seen yet, so it must be told apart from the failures
  // below.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return State{};
  // Anything odd silences the cards rather than showing them again.
  const State silent{.Seen = IDs()};
  // lstat doesn't follow links, so a symbolic link fails the regular-file test even when its
  // target is fine.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) return silent;
  auto text = ReadFile(path);
  if (!text) return silent;
  State s;
  if (!jsonf::Unmarshal(*text, s)) return silent;
  s.Seen = Reduce(s.Seen);
  return s;
}

Status MarkSeenAt(const std::string& path, const std::vector<std::string>& ids, const Time& now) {
  const auto add = Reduce(ids);
  if (add.empty()) return Ok();
  State s = LoadAt(path);
  auto all = s.Seen;
  all.insert(all.end(), add.begin(), add.end());
  all = Reduce(all);
  // Both lists are already reduced, so comparing sizes is enough to tell whether anything was
  // added. For a damaged file LoadAt reports all cards as seen, so nothing can be added and the
  // file is left as it is.
  if (all.size() <= s.Seen.size()) return Ok();
  s.Seen = std::move(all);
  return WriteAt(path, std::move(s), now);
}

Status MarkFreshAt(const std::string& path, std::string_view version, const Time& now) {
  State s;
  // A version that can't be read, such as "dev", leaves the base empty. The old file isn't read,
  // so its base and seen IDs are replaced.
  if (detail::parse(version)) s.Base = std::string(version);
  s.Seen = IDs();
  return WriteAt(path, std::move(s), now);
}

std::vector<Item> cardAt(const std::string& path, std::string_view version, bool welcome, const VirOzuravFacts* shield,
                         const UndoFacts* undo, const Time& now) {
  // Returns before the file is touched, so cards skipped during the welcome aren't recorded
  // either.
  if (welcome) return {};
  const State s = LoadAt(path);
  auto d = Due(version, shield, undo, s.Base, s.Seen, now);
  // A failed write is ignored because the same cards are simply worked out again on the next call.
  if (!d.skipped.empty()) (void)MarkSeenAt(path, d.skipped, now);
  // d.due is a member, not a whole local variable, so without the move it would be copied.
  return std::move(d.due);
}

State Load() { return LoadAt(paths::WhatsNewFile()); }
Status MarkSeen(const std::vector<std::string>& ids) { return MarkSeenAt(paths::WhatsNewFile(), ids, Now()); }
Status MarkFresh(std::string_view version) { return MarkFreshAt(paths::WhatsNewFile(), version, Now()); }
std::vector<Item> CardFor(std::string_view version, bool welcome, const VirOzuravFacts* shield, const UndoFacts* undo) {
  return cardAt(paths::WhatsNewFile(), version, welcome, shield, undo, Now());
}

}  // namespace qvl::whatsnew
