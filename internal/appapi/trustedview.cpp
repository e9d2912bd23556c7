// The trusted screen: the person's ignore rules in words, the programs worth
// trusting from recent alerts, and the learning period. Decoy file paths in a
// rule are shown as the decoy's name between guillemets.
#include <algorithm>
#include <map>

#include "appapi/viewrec.h"
#include "base/text.h"
#include "trust/trust.h"

namespace qvl::appapi::detail {

// Builds the JSON text behind the trusted screen from one Source. Trusted fills the records from
// the ignore rules, from the suggestions drawn from the alerts, and from the learning settings,
// then encodes them through the field tables. It first prepares a map from bait id to name and a
// function that swaps decoy paths for names, and applies both to each rule; suggestions use only
// the map.
struct BaitRef {
  std::string id, label;
};

// commandLine, dir and says have passed through the path replacer; path, signer, sha256 and note
// are copied as the settings hold them.
struct TrustRuleRec {
  std::string id, path, signer, sha256, commandLine, dir;
  std::vector<BaitRef> baits;
  bool tricks = false;
  std::string note, says;
};

struct TrustSuggestionRec {
  std::string id, program, path, signer, tier;
  int count = 0;
  Time last;
  std::vector<BaitRef> baits;
  std::string says;
  bool recommended = false;
  std::vector<std::string> alerts;
};

struct LearningRec {
  bool on = false;
  Time until;
  bool matters = false;
};

struct TrustedView {
  int schema = 1;
  std::vector<TrustRuleRec> rules;
  std::vector<TrustSuggestionRec> suggestions;
  LearningRec learning;
  std::string builtin = "Windows Defender and Windows Search are always left alone.";
};

}  // namespace qvl::appapi::detail

// These specialise a template of qvl::jsonf by its qualified name, so they must stand outside
// qvl::appapi::detail, and before any code that encodes the records.
QVL_VIEW_TABLE(BaitRef)
QVL_VIEW_TABLE(TrustRuleRec)
QVL_VIEW_TABLE(TrustSuggestionRec)
QVL_VIEW_TABLE(LearningRec)
QVL_VIEW_TABLE(TrustedView)

namespace qvl::jsonf {

using namespace qvl::appapi::detail;

const Table<BaitRef>& TableOf<BaitRef>::Get() {
  static const Table<BaitRef> t = {F("id", &BaitRef::id), F("label", &BaitRef::label)};
  return t;
}

const Table<TrustRuleRec>& TableOf<TrustRuleRec>::Get() {
  // Built on the first call and then shared by every caller. A rule that matches on path alone
  // gives no signer, sha256, commandLine or dir key, because those are OmitEmpty.
  static const Table<TrustRuleRec> t = {
      F("id", &TrustRuleRec::id),
      F("path", &TrustRuleRec::path, Mode::OmitEmpty),
      F("signer", &TrustRuleRec::signer, Mode::OmitEmpty),
      F("sha256", &TrustRuleRec::sha256, Mode::OmitEmpty),
      F("commandLine", &TrustRuleRec::commandLine, Mode::OmitEmpty),
      F("dir", &TrustRuleRec::dir, Mode::OmitEmpty),
      F("baits", &TrustRuleRec::baits, Mode::AlwaysSet),
      F("tricks", &TrustRuleRec::tricks),
      F("note", &TrustRuleRec::note, Mode::OmitEmpty),
      F("says", &TrustRuleRec::says),
  };
  return t;
}

const Table<TrustSuggestionRec>& TableOf<TrustSuggestionRec>::Get() {
  static const Table<TrustSuggestionRec> t = {
      F("id", &TrustSuggestionRec::id),
      F("program", &TrustSuggestionRec::program),
      F("path", &TrustSuggestionRec::path),
      F("signer", &TrustSuggestionRec::signer, Mode::OmitEmpty),
      F("tier", &TrustSuggestionRec::tier),
      F("count", &TrustSuggestionRec::count),
      F("last", &TrustSuggestionRec::last),
      F("baits", &TrustSuggestionRec::baits, Mode::AlwaysSet),
      F("says", &TrustSuggestionRec::says),
      F("recommended", &TrustSuggestionRec::recommended),
      F("alerts", &TrustSuggestionRec::alerts, Mode::AlwaysSet),
  };
  return t;
}

const Table<LearningRec>& TableOf<LearningRec>::Get() {
  static const Table<LearningRec> t = {F("on", &LearningRec::on), F("until", &LearningRec::until, Mode::OmitEmpty),
                                       F("matters", &LearningRec::matters)};
  return t;
}

const Table<TrustedView>& TableOf<TrustedView>::Get() {
  static const Table<TrustedView> t = {
      F("schema", &TrustedView::schema),
      F("rules", &TrustedView::rules, Mode::AlwaysSet),
      F("suggestions", &TrustedView::suggestions, Mode::AlwaysSet),
      F("learning", &TrustedView::learning),
      F("builtin", &TrustedView::builtin),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::appapi {

namespace detail {

namespace {

// One decoy file path to replace, and what replaces it.
struct hit {
  // Lower-cased, because it is compared with a lower-cased copy of the text.
  std::string low;
  std::string name;
};

// A stretch of the text: the original bytes [start, end), or the name that
// replaced them (never searched again).
struct piece {
  // Byte offsets into the text being searched; a piece with a name no longer uses them for output.
  size_t start = 0, end = 0;
  std::optional<std::string> name;
};

}  // namespace

// The returned function owns its list of paths and names, so it keeps no reference to src.
std::function<std::string(const std::string&)> baitPaths(const Source& src) {
  std::vector<hit> hits;
  for (const auto& [id, b] : StateOf(src).Baits) {
    // Paths of retired baits are not replaced and appear as they are.
    if (b.Status == "retired") continue;
    // Very short paths are skipped: a three-byte one such as "C:\" would match the start of every
    // path on that drive.
    for (const auto& f : b.Files)
      if (f.Path.size() > 3) hits.push_back({ToLower(f.Path), "\u2039" + b.Name + "\u203a"});
  }
  // Longest first, so a path that contains another is matched whole. With a\key.txt tried before
  // a\key.txt.bak, the second would come out as a name followed by ".bak".
  std::stable_sort(hits.begin(), hits.end(), [](const hit& a, const hit& b) { return a.low.size() > b.low.size(); });
  return [hits = std::move(hits)](const std::string& text) {
    const std::string low = ToLower(text);
    // Matches are found in the lower-cased copy but cut from the original, so offsets must agree.
    // If lower-casing changes the byte length, the text is returned unchanged.
    if (low.size() != text.size()) return text;
    std::vector<piece> pieces{{0, text.size(), std::nullopt}};
    for (const auto& h : hits) {
      // An empty path would match without moving the search forward, and the loop below would not
      // end.
      if (h.low.empty()) continue;
      std::vector<piece> next;
      for (const auto& p : pieces) {
        if (p.name) {
          next.push_back(p);
          continue;
        }
        size_t from = p.start;
        // find runs to the end of the whole text, so a match reaching past this piece ends the
        // loop. For "del C:\A\K.txt /q" and the path c:\a\k.txt, the pieces become [0,4), the name
        // over [4,14), and [14,17).
        for (size_t at; (at = low.find(h.low, from)) != std::string::npos && at + h.low.size() <= p.end;
             from = at + h.low.size()) {
          if (at > from) next.push_back({from, at, std::nullopt});
          next.push_back({at, at + h.low.size(), h.name});
        }
        // Keeps the rest after the last match, or the whole piece when nothing matched.
        if (from < p.end) next.push_back({from, p.end, std::nullopt});
      }
      pieces = std::move(next);
    }
    std::string out;
    for (const auto& p : pieces) out += p.name ? *p.name : text.substr(p.start, p.end - p.start);
    return out;
  };
}

}  // namespace detail

std::string Trusted(const Source& src) {
  using namespace detail;
  const auto& cfg = ConfigOf(src);
  std::map<std::string, std::string> names;
  // Retired baits stay in this map, unlike in baitPaths, so a rule that refers to one still gets
  // its name.
  for (const auto& [id, b] : StateOf(src).Baits) names[id] = b.Name;
  auto refs = [&](const std::vector<std::string>& ids) {
    std::vector<BaitRef> out;
    for (const auto& id : ids) {
      auto it = names.find(id);
      // An id with no bait in the state is still listed, with its label looked up from an empty
      // name.
      out.push_back({id, baitInfo(id, it == names.end() ? "" : it->second).Label});
    }
    return out;
  };
  const auto replace = baitPaths(src);

  TrustedView v;
  for (const auto& rule : cfg.Ignore) {
    TrustRuleRec r;
    r.id = rule.ID();
    r.path = rule.Path;
    r.signer = rule.Signer;
    r.sha256 = rule.SHA256;
    r.commandLine = replace(rule.CommandLine);
    r.dir = replace(rule.Dir);
    r.baits = refs(rule.Baits);
    r.tricks = rule.Tricks;
    r.note = rule.Note;
    // The finished sentence is replaced as a whole, so a decoy path is swapped wherever it stands
    // in it.
    r.says = replace(trust::Describe(names, rule));
    v.rules.push_back(std::move(r));
  }
  for (const auto& s : trust::Suggest(src.Alerts, cfg.Ignore)) {
    TrustSuggestionRec r;
    r.id = s.ID;
    r.program = LastElement(s.Rule.Path);
    r.path = s.Rule.Path;
    r.signer = s.Rule.Signer;
    r.tier = s.Tier;
    r.count = s.Count;
    r.last = s.Last;
    r.baits = refs(s.Rule.Baits);
    r.says = trust::Describe(names, s.Rule);
    r.recommended = s.Recommended();
    r.alerts = s.Alerts;
    v.suggestions.push_back(std::move(r));
  }
  v.learning.on = cfg.Learning(src.Now);
  // Copied only while learning is on at src.Now, so an end time left in the settings from an
  // earlier period is not shown.
  if (v.learning.on) v.learning.until = cfg.LearningUntil;
  v.learning.matters = cfg.LearningMatters();
  return Text(v);
}

}  // namespace qvl::appapi
