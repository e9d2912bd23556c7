// The `virozurav` command group: switching the DNS shield on and off, its
// status, the block lists, the sites let through, pausing, fetching the
// lists now and forgetting the recently blocked names. The commands change
// the settings and tell the service; the service does the filtering.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <memory>

#include "base/hooks.h"
#include "base/text.h"
#include "cli/internal.h"
#include "svcctl/svcctl.h"
#include "ui/ui.h"
#include "virozurav/virozurav.h"

namespace qvl::cli::detail {

namespace {

using namespace std::chrono_literals;

// Lets a person switch the DNS filter on or off, choose its lists, let sites through, pause it and
// see what it did. The commands begin with virozuravReady, which checks the system, the rights and
// the settings in that order, though a wrong list name or site is refused even before that. Those
// that change settings edit the loaded copy, save it and ask the service to reload; status and
// lists only read. Details for JSON output are handed over as lambdas that own their data.
// addVirozuravCmd ties the words typed to these functions.
void put(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }
void line(std::string_view s) {
  put(s);
  put("\n");
}
std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
// Local time with both parts padded to two digits, so five past nine is "09:05".
std::string clockHM(const Time& t) {
  const Civil c = t.Local().Fields();
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}
// An id the catalog doesn't know is left out, so the text can name fewer lists than it was given.
std::string displayNames(const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const auto& id : ids)
    if (const auto* c = virozurav::CategoryByID(id)) names.push_back(c->Name);
  return JoinStrings(names, ", ");
}

// The scutil check first (no rights asked for a feature this Mac lacks),
// then the rights, then the settings.
Result<config::Config> virozuravReady() {
  if (!virozurav::Supported()) return Fail(Error::Refusal("VirOzurav: " + virozurav::Unsupported()));
  if (auto st = requireAdmin(); !st) return Fail(st.error());
  return mustConfig();
}

// Saves, then tells the service: "the service isn't running" after a save
// when it is stopped.
Status saveShield(const config::Config& cfg) {
  // A failed save stops here, and the service isn't told. When only the reload fails, the caller
  // returns that error without its "✓" line, although the change is on disk.
  if (auto st = config::SaveConfig(cfg); !st) return st;
  return reloadService();
}

// Passes the three text fields of the recent entries through SafeName before they can reach the
// terminal or the JSON output. Read the stats through here rather than with LoadStats.
virozurav::StatsView readShieldStats() {
  auto v = virozurav::LoadStats();
  for (auto& b : v.Recent) {
    b.name = virozurav::SafeName(b.name);
    b.listed = virozurav::SafeName(b.listed);
    b.category = virozurav::SafeName(b.category);
  }
  return v;
}

// Off and on take different ways. Off has to work with the service stopped, so it undoes the
// system change itself, while on only saves the choice and leaves the rest to the service.
Status virozuravSwitch(bool on, const std::string& lists) {
  auto cfg = virozuravReady();
  if (!cfg) return Fail(cfg.error());
  if (!on) {
    // The chosen lists stay in the settings, so a later plain `on` brings the same ones back.
    cfg->VirOzurav.On = false;
    // Saved first: if that fails, the filter is left as it was and the settings still agree with
    // it.
    if (auto st = config::SaveConfig(*cfg); !st) return st;
    // Done here and not by the service, which may be stopped. A failure is reported, but the
    // setting stays off. The result of the reload further down is dropped, since lookups no longer
    // depend on it.
    if (auto off = virozurav::Disengage(); !off)
      return Fail(Error::Wrapping("taking VirOzurav out of the way: " + off.error().Text(), off.error()));
    line(ui::Good.Render("✓") + " VirOzurav off" + ui::Muted.Render(": name lookups go straight to your DNS servers again"));
    (void)reloadService();
    return Ok();
  }
  // Lists given with --lists win, then the ones saved before, then the defaults. A list that
  // doesn't parse is refused before anything is saved.
  std::vector<std::string> cats = cfg->VirOzurav.Categories;
  if (!lists.empty()) {
    auto parsed = virozurav::ParseCategories(lists);
    if (!parsed) return Fail(parsed.error());
    cats = *parsed;
  }
  if (cats.empty()) cats = virozurav::DefaultCategories();
  cfg->VirOzurav.Categories = virozurav::NormalizeCategories(cats);
  cfg->VirOzurav.On = true;
  if (auto st = saveShield(*cfg); !st) return st;
  line(ui::Good.Render("✓") + " VirOzurav on" +
       ui::Muted.Render(": blocking " + displayNames(cfg->VirOzurav.Categories) +
                        ". The lists download in the background."));
  return Ok();
}

// Collects everything first, hands it over for JSON output and then prints it for a person. The
// details are set before the early return, so a JSON run has them when the shield is off too.
Status virozuravStatus() {
  auto cfg = virozuravReady();
  if (!cfg) return Fail(cfg.error());
  const config::VirOzurav v = cfg->VirOzurav;
  // On is the wish in the settings, and this is whether lookups really go through the filter. They
  // differ while lists are still downloading or when something else is in the way.
  const bool filtering = virozurav::Engaged();
  const auto today = readShieldStats();
  const auto cats = virozurav::NormalizeCategories(v.Categories);
  const Time now = Now();
  const bool paused = v.Paused(now);
  // Turned into text here so that the lambda has its own copy; it is parsed again when the details
  // are built, with an empty object if that fails.
  const std::string todayJSON = virozurav::EncodeStats(today);
  setDetails([=]() -> jsonf::Json {
    jsonf::Json j;
    j["on"] = v.On;
    j["filtering"] = filtering;
    if (filtering) j["servers"] = std::string(virozurav::kShieldAddr);
    // Made an array before the loop, so that no lists gives [] and not null. The allow list is
    // treated the same way.
    j["categories"] = jsonf::Json::array();
    for (const auto& c : cats) j["categories"].push_back(c);
    j["allow"] = jsonf::Json::array();
    for (const auto& a : v.Allow) j["allow"].push_back(a);
    // Present only during a pause: a reader can take a missing field as "not paused".
    if (paused) j["pausedUntil"] = v.PausedUntil.RFC3339();
    auto t = jsonf::Parse(todayJSON);
    j["today"] = t ? *t : jsonf::Json::object();
    return j;
  });
  if (!v.On) {
    line("VirOzurav is " + ui::Bad.Render("off") + ".  " + ui::Hint("Turn it on:", "qvl virozurav on"));
    return Ok();
  }
  const std::string state =
      paused ? ui::Warning.Render("paused until " + clockHM(v.PausedUntil)) : ui::Good.Render("on");
  line("VirOzurav is " + state + ".  " + ui::Hint("Change:", "qvl virozurav off | lists | allow <site> | pause"));
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Blocking", displayNames(cats));
  // The reasons go from certain to general: it works, something known is in the way, or it simply
  // isn't ready yet.
  if (filtering) {
    rows.emplace_back("Lookups", "go through VirOzurav");
  } else if (auto why = virozurav::Conflict(); !why.empty()) {
    rows.emplace_back("Lookups", ui::Warning.Render("not filtered") + ui::Muted.Render("  ·  " + why));
  } else {
    rows.emplace_back("Lookups", ui::Warning.Render("not filtered yet") +
                                     ui::Muted.Render("  ·  see `qvl doctor` (the lists may still be downloading)"));
  }
  // The saved counts can be from an earlier day, and those must not be shown as today's. The
  // namespace is needed because the local variable `today` hides the function.
  if (today.Day == virozurav::today() && today.BlockedTotal >= 1) {
    std::vector<std::string> parts;
    // Goes through the catalog and not the map, so the parts come in catalog order, and lists that
    // blocked nothing are left out.
    for (const auto& c : virozurav::AllCategories()) {
      auto it = today.Blocked.find(c.ID);
      if (it != today.Blocked.end() && it->second > 0) parts.push_back(fmt::format("{} {}", lower(c.Name), it->second));
    }
    rows.emplace_back("Blocked today",
                      std::to_string(today.BlockedTotal) + ui::Muted.Render("  ·  " + JoinStrings(parts, ", ")));
  } else {
    rows.emplace_back("Blocked today", "nothing yet");
  }
  if (today.Answered > 0)
    rows.emplace_back("Your DNS", fmt::format("{} lookups answered today, {:.0f} ms on average", today.Answered,
                                              today.UpstreamAvgMs));
  if (!v.Allow.empty()) rows.emplace_back("Unblocked", JoinStrings(v.Allow, ", "));
  line(ui::KV(rows));
  if (!today.Recent.empty()) {
    line(ui::Muted.Render("Lately blocked:"));
    // Starts at the last eight entries: with 20 it begins at 12, with 5 at 0. The comparison is
    // needed because the sizes are unsigned and 5 - 8 would wrap round to a huge number.
    const size_t from = today.Recent.size() > 8 ? today.Recent.size() - 8 : 0;
    for (size_t i = from; i < today.Recent.size(); ++i) {
      const auto& b = today.Recent[i];
      const auto* c = virozurav::CategoryByID(b.category);
      // A category the catalog no longer knows is shown by its id, so the entry isn't lost.
      line(fmt::format("  {}  {} {}", ui::Faint.Render(clockHM(b.time)), b.name,
                       ui::Faint.Render("(" + (c ? lower(c->Name) : b.category) + ")")));
    }
  }
  return Ok();
}

// One row of `qvl virozurav lists`.
struct ListRow {
  std::string ID, Label, Says, Caveat;
  bool On = false, Recommended = false;
  int64_t Names = 0;
  // Empty while none of the list's sources has been fetched, which the JSON output shows as null.
  std::optional<Time> Updated;
  std::string Problem;
};

// Builds one row for each list by joining the catalog, the settings and the index of fetched
// sources. The same rows are printed and kept for the JSON output.
Status virozuravLists() {
  auto cfg = virozuravReady();
  if (!cfg) return Fail(cfg.error());
  const auto index = virozurav::LoadIndex();
  std::vector<ListRow> rows;
  for (const auto& c : virozurav::AllCategories()) {
    ListRow r{c.ID, c.Name, c.SaysHere(), c.Caveat};
    const auto& chosen = cfg->VirOzurav.Categories;
    // A list counts as on only while the shield is on. With the shield off the rows read "off",
    // even though the choice of lists is still saved.
    r.On = cfg->VirOzurav.On && std::find(chosen.begin(), chosen.end(), c.ID) != chosen.end();
    r.Recommended = c.Recommended;
    for (const auto& s : c.Sources) {
      auto it = index.find(s.ID);
      // A source missing from the index adds nothing to the count, the time or the problem.
      if (it == index.end()) continue;
      // Counts are added up source by source: 100 and 50 names show as 150, and a name found in
      // both is counted twice.
      r.Names += it->second.Count;
      // Keeps the oldest fetch, because a list is only as fresh as its oldest source. Sources
      // fetched at 08:00 and 06:00 give 06:00, and one without a time is passed over.
      if (!it->second.Fetched.IsZero() && (!r.Updated || it->second.Fetched.Before(*r.Updated)))
        r.Updated = it->second.Fetched;
      // With several failing sources, the error of the last one is what remains.
      if (!it->second.LastError.empty()) r.Problem = it->second.LastError;
    }
    const std::string mark = r.On ? ui::Good.Render("● on ") : ui::Faint.Render("○ off");
    line(fmt::format("  {}  {:<10} {}{}", mark, r.ID, r.Label,
                     r.Names > 0 ? ui::Faint.Render(fmt::format("  ·  {} names", r.Names)) : ""));
    line(std::string(14, ' ') + ui::Muted.Render(r.Says));
    rows.push_back(std::move(r));
  }
  setDetails([rows]() -> jsonf::Json {
    jsonf::Json list = jsonf::Json::array();
    for (const auto& r : rows) {
      jsonf::Json j;
      j["ID"] = r.ID;
      j["Label"] = r.Label;
      j["Says"] = r.Says;
      j["Caveat"] = r.Caveat;
      j["On"] = r.On;
      j["Recommended"] = r.Recommended;
      j["Names"] = r.Names;
      j["Updated"] = r.Updated ? jsonf::Json(r.Updated->RFC3339()) : jsonf::Json(nullptr);
      j["Problem"] = r.Problem;
      list.push_back(j);
    }
    jsonf::Json d;
    d["lists"] = list;
    return d;
  });
  // Needs at least one category, and at least one source in the first, since front() on an empty
  // container is undefined. Their home and licence speak for all the lists in the line below.
  const auto& first = virozurav::AllCategories().front().Sources.front();
  line("");
  line(ui::Muted.Render("Lists by Pellwin (" + first.Home + ", " + first.License +
                        "), fetched by this Mac once a day."));
  line(ui::Hint("Change one:", "qvl virozurav lists <list> on|off"));
  return Ok();
}

// The name and the word are checked before the rights, so a typing mistake is reported without
// asking for administrator first.
Status virozuravList(const std::string& id, const std::string& word) {
  // The catalog's keywords ("all", "default", "none") are no list's name:
  // refused like any unknown name rather than done as nothing.
  if (!virozurav::CategoryByID(id)) return Fail(virozurav::UnknownList(id));
  if (word != "on" && word != "off") return Fail(Error::Refusal("use `qvl virozurav lists " + id + " on` or `off`"));
  auto cfg = virozuravReady();
  if (!cfg) return Fail(cfg.error());
  // The list is taken out in both cases and put back only for "on", so switching on one that is on
  // already doesn't enter it twice.
  std::vector<std::string> cats;
  for (const auto& c : cfg->VirOzurav.Categories)
    if (c != id) cats.push_back(c);
  if (word == "on") cats.push_back(id);
  cfg->VirOzurav.Categories = virozurav::NormalizeCategories(cats);
  // Switching a list on also switches on the shield, as the list would do nothing otherwise. The
  // other way round, the next line doesn't let the shield stay on with no list.
  if (word == "on") cfg->VirOzurav.On = true;
  if (cfg->VirOzurav.Categories.empty()) cfg->VirOzurav.On = false;
  if (auto st = saveShield(*cfg); !st) return st;
  // The check at the top has already found this id in the catalog, so the pointer isn't null.
  const std::string name = virozurav::CategoryByID(id)->Name;
  if (cfg->VirOzurav.On) {
    line(ui::Good.Render("✓") + " " + name + " " + word);
  } else {
    (void)virozurav::Disengage();
    line(ui::Good.Render("✓") + " " + name + " off" + ui::Muted.Render(": no list is on, so VirOzurav is off"));
  }
  return Ok();
}

// The most sites the allow list may hold.
constexpr size_t kMaxAllow = 500;

// Serves both allow and unallow. The site is compared in the form ParseSite gives it, not as
// typed, so it must be parsed before looking for it in the saved list.
Status virozuravAllow(const std::string& typed, bool allow) {
  auto site = virozurav::ParseSite(typed);
  if (!site) return Fail(site.error());
  auto cfg = virozuravReady();
  if (!cfg) return Fail(cfg.error());
  // Leaving the site out first keeps a repeat from counting against the limit. With 500 saved and
  // this one among them, 499 are kept and it goes back in; with 500 others it is refused.
  std::vector<std::string> kept;
  for (const auto& a : cfg->VirOzurav.Allow)
    if (a != *site) kept.push_back(a);
  if (allow) {
    if (kept.size() >= kMaxAllow)
      return Fail(Error::Refusal(fmt::format(
          "VirOzurav already lets {} sites through, the most it keeps. Take some off first (qvl virozurav unallow "
          "<site>)",
          kMaxAllow)));
    kept.push_back(*site);
    // Sorted, so the saved list doesn't depend on the order in which sites were added.
    std::sort(kept.begin(), kept.end());
  } else if (kept.size() == cfg->VirOzurav.Allow.size()) {
    // Nothing was taken out, so there is nothing to save and no reason to disturb the service.
    line(ui::Muted.Render(*site + " wasn't unblocked: nothing to do"));
    return Ok();
  }
  cfg->VirOzurav.Allow = kept;
  if (auto st = saveShield(*cfg); !st) return st;
  if (allow)
    line(ui::Good.Render("✓") + " " + *site + " unblocked" +
         ui::Muted.Render(", and everything under it. Give it up to a minute."));
  else
    line(ui::Good.Render("✓") + " " + *site + " is up to the lists again");
  return Ok();
}

// Takes minutes or a word that ends the pause. A new number replaces the old end time and isn't
// added to it: 60 and then 10 leaves ten minutes from now.
Status virozuravPause(const std::string& word) {
  auto cfg = virozuravReady();
  if (!cfg) return Fail(cfg.error());
  // Checked before the word, so even `pause off` is refused while the shield is off.
  if (!cfg->VirOzurav.On) return Fail(Error::Refusal("VirOzurav is off: nothing to pause"));
  if (word == "off" || word == "0" || word == "resume") {
    // The zero time stands for "no pause".
    cfg->VirOzurav.PausedUntil = Time();
    if (auto st = saveShield(*cfg); !st) return st;
    line(ui::Good.Render("✓") + " VirOzurav is blocking again");
    return Ok();
  }
  int minutes = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), minutes);
  // The number must fill the whole word, so "60m" is refused although from_chars reads the 60. The
  // limits are one minute and one day, which is 1440 minutes.
  if (word.empty() || ec != std::errc() || end != word.data() + word.size() || minutes < 1 || minutes > 1440)
    return Fail(Error::Refusal("pause takes a number of minutes, 1 to 1440, or off"));
  const Time now = Now();
  // Going through whole seconds drops the fraction: 10:00:00.7 plus 60 minutes becomes 11:00:00.
  // In() then restores the local offset, which a Unix time doesn't carry.
  cfg->VirOzurav.PausedUntil = Time::Unix(now.Add(std::chrono::minutes(minutes)).UnixSec()).In(now.Offset());
  if (auto st = saveShield(*cfg); !st) return st;
  line(ui::Good.Render("✓") + " VirOzurav paused until " + clockHM(cfg->VirOzurav.PausedUntil) +
       ui::Muted.Render(": nothing is blocked till then. Resume early: qvl virozurav pause off"));
  return Ok();
}

// Fetches the chosen lists, or the defaults if there are none, even while the shield is off. It
// waits for at most ten minutes.
Status virozuravUpdate() {
  auto cfg = virozuravReady();
  if (!cfg) return Fail(cfg.error());
  auto cats = cfg->VirOzurav.Categories;
  if (cats.empty()) cats = virozurav::DefaultCategories();
  step("Fetching the block lists");
  const auto u = virozurav::Update(virozurav::RunCtx::Within(10min), cats, true, nullptr);
  // Read after the fetch, so the count covers what has just been saved.
  const auto index = virozurav::LoadIndex();
  int64_t names = 0;
  for (const auto* s : virozurav::Sources(cats))
    if (auto it = index.find(s->ID); it != index.end()) names += it->second.Count;
  // Comes before the error check because some lists may have been saved before another one failed,
  // and the service should use those. With the shield off nobody needs telling.
  if (cfg->VirOzurav.On) (void)reloadService();
  if (u.err)
    return Fail(Error::Wrapping("some lists couldn't be fetched (the copies in use stay): " + u.err->Text(), *u.err));
  line(ui::Good.Render("✓") + fmt::format(" Block lists up to date: {} names ({} changed)", names, u.saved));
  return Ok();
}

// Empties the recent names but keeps the day's counts. Two places hold those names, the saved
// stats and the running service, so the file is written first and then the service gets a marker
// and a reload.
Status virozuravForget() {
  auto cfg = virozuravReady();
  if (!cfg) return Fail(cfg.error());
  auto v = readShieldStats();
  v.Recent.clear();
  std::error_code ec;
  // Without the folder there are no saved stats to clear, and the command doesn't create it just
  // for that. The error_code form doesn't throw, and a failed look counts as "no folder".
  if (std::filesystem::is_directory(virozurav::ShieldDir(), ec))
    if (auto st = virozurav::SaveStats(v); !st) return st;
  // svcForgetShield: the marker makes the running service drop its own
  // recent list before its next save.
  (void)virozurav::MarkForget();
  (void)reloadService();
  line(ui::Good.Render("✓") + " The list of recently blocked sites is cleared");
  return Ok();
}

}  // namespace

// The group itself takes on, off and status as a plain word, and the other actions are
// subcommands. Each handler returns a Status, so refusals and failures leave by the same way.
void addVirozuravCmd(Command& root) {
  auto g = NewCommand("virozurav [on|off|status]", "Block malware, ads and trackers for every app (DNS filter)");
  g->GroupID = "setup";
  g->Args = ArgRule::MaxArgs(1);
  g->Long =
      "VirOzurav answers name lookups for sites on the block lists you switch on (malware and\nscams, ads and "
      "trackers, adult sites, gambling, and more) with \"nowhere\", for every program on\nthis Mac, and passes every "
      "other lookup to the DNS servers you already use.\n\nThe lists are public (Pellwin's DNS blocklists), fetched "
      "once a day. If QVL's service stops,\nlookups go straight to your DNS servers: your internet never depends on "
      "QVL running.";
  g->Example =
      "  qvl virozurav on\n  qvl virozurav lists ads off\n  qvl virozurav allow example.com\n  qvl virozurav pause 60";
  // A reference into the command's own flag, read by the handler when it runs. Only the "on"
  // branch makes use of it.
  std::string& lists = g->String("lists", "", "",
                                 "with on: the lists to switch on, comma-separated (see `qvl virozurav lists`; "
                                 "default: the ones on before, or malware,ads)");
  g->Run = [&lists](Command&, const std::vector<std::string>& args) -> Status {
    // No word at all means status, the one choice here that changes nothing.
    const std::string w = args.empty() ? "status" : lower(args[0]);
    if (w == "on") return virozuravSwitch(true, lists);
    if (w == "off") return virozuravSwitch(false, lists);
    if (w == "status") return virozuravStatus();
    return Fail(Error::Refusal("use `qvl virozurav on`, `off` or `status`"));
  };
  // The command has been moved into root, so `g` is empty from here on and the subcommands are
  // hung on `group`.
  auto& group = root.Add(std::move(g));
  auto add = [&group](std::string use, ArgRule rule, std::string help, Handler run) {
    auto c = NewCommand(std::move(use), std::move(help));
    c->Args = rule;
    c->Run = std::move(run);
    group.Add(std::move(c));
  };
  // The range lets 0, 1 or 2 words through, but one alone has no meaning. The handler refuses that
  // case itself and says what is missing.
  add("lists [<list> on|off]", ArgRule::RangeArgs(0, 2), "Show the block lists, or switch one on or off",
      [](Command&, const std::vector<std::string>& args) -> Status {
        if (args.empty()) return virozuravLists();
        if (args.size() == 1) return Fail(Error::Refusal("use `qvl virozurav lists <list> on` or `off`"));
        // Both words are put in lower case, as virozuravList compares them exactly: "ADS ON" works
        // like "ads on".
        return virozuravList(lower(args[0]), lower(args[1]));
      });
  add("allow <site>", ArgRule::ExactArgs(1), "Unblock a site (and everything under it)",
      [](Command&, const std::vector<std::string>& args) { return virozuravAllow(args[0], true); });
  add("unallow <site>", ArgRule::ExactArgs(1), "Let the lists block a site you unblocked again",
      [](Command&, const std::vector<std::string>& args) { return virozuravAllow(args[0], false); });
  add("pause [minutes|off]", ArgRule::MaxArgs(1), "Block nothing for a while (60 minutes unless you say)",
      [](Command&, const std::vector<std::string>& args) {
        // The default is passed as text, so it goes through the same parsing and limits as a typed
        // number.
        return virozuravPause(args.empty() ? "60" : lower(args[0]));
      });
  add("update", ArgRule::NoArgs(), "Fetch the block lists now",
      [](Command&, const std::vector<std::string>&) { return virozuravUpdate(); });
  add("forget", ArgRule::NoArgs(), "Clear the list of recently blocked sites",
      [](Command&, const std::vector<std::string>&) { return virozuravForget(); });
}

}  // namespace qvl::cli::detail
