/*
 * Gathers the state of the service, its settings and its alerts into one record and turns that
 * into a terminal screen, printed once or kept live. LoadStatus fills the record from the fullest
 * source it can read. RenderStatus builds the text from the record, the clock and the terminal
 * width: response box or headline, what a restart ended, two panels, recent alerts. An error in
 * the record replaces everything below the banner. The live view shares one record between its
 * callbacks: drawing reads it, the timer and the refresh key replace it.
 */
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/hooks.h"
#include "base/files.h"
#include "base/text.h"
#include "config/public.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"
#include "tui/tui.h"
#include "ui/term.h"
#include "ui/ui.h"

namespace qvl::tui {

namespace {

constexpr std::string_view kTagline = "Tripwires for the programs that steal your secrets";

std::string plural(int n, std::string_view one, std::string_view many) {
  return n == 1 ? "1 " + std::string(one) : fmt::format("{} {}", n, many);
}

// Needs d.State to be set, as it is read without a test. RenderStatus calls this only when the
// state holds an isolation, a frozen process or a blocked program, so at least one line is added
// below.
std::string responseBox(const StatusData& d, int w) {
  const auto& st = *d.State;
  std::vector<std::string> lines;
  if (st.Isolation) {
    const Civil c = st.Isolation->Since.Fields();
    lines.push_back(fmt::format("This Mac is cut off from the network since {} {} {:02}:{:02} (alert {}).",
                                ui::MonthAbbr(c.month), c.day, c.hour, c.minute,
                                detail::shortID(st.Isolation->AlertID)));
  }
  if (!st.Frozen.empty())
    lines.push_back(plural(static_cast<int>(st.Frozen.size()), "process", "processes") + " frozen.");
  if (!st.Blocked.empty())
    lines.push_back(plural(static_cast<int>(st.Blocked.size()), "program", "programs") + " cut off from the internet.");
  lines.emplace_back();
  // A limited record carries counts but no alert rows to take an id from, so the hint names the
  // list instead.
  lines.push_back(ui::Hint("Look at it:", d.Limited ? "qvl alerts" : "qvl alerts show <id>") + "     " +
                  ui::Hint("Undo everything when safe:", "qvl release"));
  std::string content = ui::StyleBad.Bold().Render("● RESPONSE ACTIVE");
  for (const auto& l : lines) content += "\n" + l;
  ui::BoxStyle box{ui::BorderKind::Thick, ui::ColorBad, 2, w - 2};
  return box.Render(content);
}

// What a restart ended of the responses of alerts still waiting for an
// answer, one row each, as the alert's history says it: the response box
// above shows only what is in force.
std::string endedLines(const StatusData& d, int w) {
  std::string out;
  for (const auto& a : d.Alerts) {
    if (a.Status != alerts::kOpen) continue;
    // The search runs from the back, so an alert that went through several restarts is told by its
    // latest successful entry and still takes one row.
    const auto it = std::ranges::find_if(a.Actions.rbegin(), a.Actions.rend(), [](const alerts::ActionResult& r) {
      return r.OK && r.Action == config::kEnded;
    });
    if (it == a.Actions.rend()) continue;
    const std::string text = alerts::Visible(config::Done(it->Action, it->Detail));
    out += detail::hang(" " + ui::StyleWarn.Render("!") + " " + text + " (alert " + detail::shortID(a.ID) + ").", w,
                        3) +
           "\n";
  }
  return out;
}

// The rows inside a panel `p` columns wide: a row too long for it wraps, its
// later lines two columns in, under the text after its mark, so a health
// item's reason is read whole even on a narrow terminal (up to three lines).
std::string fit(const std::vector<std::string>& rows, int p) {
  // A border and two blanks on each side take six columns: a panel of 48 leaves 42 for text. Below
  // 16 columns the floor of 10 takes over.
  const int w = std::max(p - 6, 10);
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += '\n';
    out += detail::hang(r, w, 2, 3);
  }
  return out;
}

}  // namespace

namespace detail {

std::string actionList(const std::vector<config::Action>& actions) {
  if (actions.empty()) return ui::StyleMuted.Render("alert only");
  // The alert table's doneWord keeps its own list with these same five wordings, so a change here
  // has to be made there too for the screens to agree.
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {{"freeze", "frozen"},
                                                                             {"block-program", "internet cut"},
                                                                             {"kill", "killed"},
                                                                             {"disable-adapters", "adapters off"},
                                                                             {"isolate", "Mac isolated"}};
  std::vector<std::string> words;
  for (const auto& a : actions) {
    // An action that is not in the list above keeps its own name.
    std::string w = a;
    for (const auto& [act, word] : kWords)
      if (act == a) w = word;
    words.push_back(w);
  }
  return JoinStrings(words, " + ");
}

}  // namespace detail

// Tries the sources from fullest to poorest and returns at the first that settles the matter: the
// full settings, a plain "not installed", the published status and, last, an error. At and Service
// are set before that, so they are filled on each path.
StatusData LoadStatus() {
  StatusData d;
  d.At = Now();
  d.Service = svcctl::Status();
  auto cfg = config::LoadConfig();
  if (cfg) {
    d.Cfg = std::move(*cfg);
    // A state or an alert list that fails to load doesn't fail the screen: the field keeps its
    // empty default and Err stays unset.
    if (auto st = config::LoadState()) d.State = std::move(*st);
    if (auto list = alerts::List(8)) d.Alerts = std::move(*list);
    return d;
  }
  // Tested before the published status is tried, so one left behind by an earlier installation
  // isn't drawn as current.
  if (Is(cfg.error(), config::ErrNotInstalled)) {
    d.Err = cfg.error();
    return d;
  }
  // In limited mode Alerts stays empty and the two counts stand in for it.
  if (auto pub = config::LoadPublic()) {
    auto view = pub->View();
    d.Limited = true;
    d.Cfg = std::move(view.Settings);
    d.State = std::move(view.State);
    d.AlertCount = pub->Alerts;
    d.OpenCount = pub->OpenAlerts;
    return d;
  }
  // With the service running, the published status may simply not be there yet, so the message
  // says so. Otherwise the error from loading the settings is kept, not the one from the published
  // status.
  d.Err = d.Service == svcctl::kRunning
              ? Error::New("QVL is running, but its status isn't available yet (it's published within a minute of "
                           "starting)")
              : cfg.error();
  return d;
}

std::string RenderStatus(const StatusData& d) {
  const int w = ui::Width();
  const Time now = Now();
  std::string out = ui::Banner(kTagline) + "\n\n";
  if (d.Err) {
    out += ui::StyleBad.Render("✗ ") + d.Err->Text() + "\n\n" + ui::Hint("Set it up with", "qvl install") + "\n";
    return out;
  }
  // Null when the state could not be read; each use below tests it first.
  const config::State* st = d.State ? &*d.State : nullptr;
  const bool responding = st && (st->Isolation || !st->Frozen.empty() || !st->Blocked.empty());
  if (responding) out += responseBox(d, w) + "\n\n";
  const std::string ended = endedLines(d, w);

  int total = 0, healthy = 0;
  if (st)
    for (const auto& [id, b] : st->Baits) {
      // Retired baits count neither way: two that are ok and one retired give 2 of 2.
      if (b.Status == "retired") continue;
      ++total;
      healthy += b.Status == "ok";
    }
  // Without the first test, having no baits would compare 0 with 0 and pass as healthy. A missing
  // state leaves both at 0 as well.
  const bool all_healthy = total > 0 && healthy == total;
  const bool running = d.Service == svcctl::kRunning;

  std::vector<std::string> prot;
  // A running service whose last heartbeat is older than 180 seconds gets a warning instead of a
  // check mark; exactly 180 still passes, 181 doesn't. A zero heartbeat has no age to show and
  // takes the ordinary row.
  if (running && st && !st->Heartbeat.IsZero() && now.Sub(st->Heartbeat) > std::chrono::seconds(180)) {
    prot.push_back(ui::StyleWarn.Render("!") + " Service running, but quiet since " + ui::Ago(st->Heartbeat, now));
  } else {
    std::string row = ui::Check(running, "Service " + d.Service);
    if (running) row += ui::StyleMuted.Render("  Brisvane, " + std::string(BaseName(paths::InstalledService())));
    prot.push_back(row);
  }
  if (st)
    for (const auto& h : st->Health) {
      if (h.Name == "Baits" || h.Name == "Network guard") continue;
      // Details may quote names from outside (a decoy's changed file, a
      // system error): shown with their hidden characters as codes.
      const std::string name = alerts::Visible(h.Name);
      prot.push_back(ui::Check(h.OK, h.Detail.empty() ? name : name + ": " + alerts::Visible(h.Detail)));
    }
  prot.push_back(ui::Check(all_healthy, fmt::format("{} of {} baits healthy", healthy, total)));
  if (st && !st->Heartbeat.IsZero()) prot.push_back(ui::StyleDim.Render("last check " + ui::Ago(st->Heartbeat, now)));

  std::vector<std::string> resp;
  // Limited mode leaves out the preset, tiers and traps; the network and version rows below are
  // drawn either way.
  if (d.Limited) {
    resp.push_back(ui::StyleMuted.Render("settings    ") + "shown to administrators");
  } else {
    std::string label = "Custom";
    for (const auto& p : config::Presets())
      if (p.ID == d.Cfg.Preset) label = p.Name;
    resp.push_back(ui::StyleTitle.Render(label));
    auto list = [&](const std::string& tier) {
      auto it = d.Cfg.Responses.find(tier);
      return it == d.Cfg.Responses.end() ? std::vector<config::Action>{} : it->second;
    };
    resp.push_back(ui::StyleMuted.Render("critical    ") + detail::actionList(list(config::kCritical)));
    resp.push_back(ui::StyleMuted.Render("suspicious  ") + detail::actionList(list(config::kWarn)));
    bool others = false;
    for (const auto& [tier, acts] : d.Cfg.Responses) others = others || (tier != config::kCritical && !acts.empty());
    // The note gets a row only if some tier other than critical has an action to hold back. The
    // difference is negative while the end lies ahead: an hour to go gives minus one hour. At the
    // end itself it is zero and the note is gone.
    if (!d.Cfg.LearningUntil.IsZero() && now.Sub(d.Cfg.LearningUntil).count() < 0 && others)
      resp.push_back(ui::StyleWarn.Render("learning, " + ui::Until(d.Cfg.LearningUntil, now)) +
                     ui::StyleMuted.Render(": only critical is stopped"));
    // The hook may be unset; then neither trap counts as supported and the row is left out.
    const auto [clip, miner] = ui::hooks::TrapsSupported ? ui::hooks::TrapsSupported() : std::pair{false, false};
    if (clip || miner) {
      std::vector<std::string> parts;
      auto onoff = [](bool on) { return on ? ui::StyleOK.Render("on") : ui::StyleDim.Render("off"); };
      if (clip) parts.push_back("clippers " + onoff(d.Cfg.ClipboardBait));
      if (miner) parts.push_back("miners " + onoff(d.Cfg.MinerTrap));
      resp.push_back(ui::StyleMuted.Render("traps       ") + JoinStrings(parts, ui::StyleMuted.Render(" · ")));
    }
  }
  resp.push_back(ui::StyleMuted.Render("network     ") + (st && st->Isolation ? ui::StyleBad.Bold().Render("isolated")
                                                                                : ui::StyleOK.Render("online")));
  std::string version = st && !st->ServiceVersion.empty() ? st->ServiceVersion : "version ?";
  // 604800 seconds are seven days. An update six days old shows its age; from seven days on, or
  // without a recorded update, the row only says whether auto-update is on.
  if (d.Cfg.AutoUpdate && st && st->Update && !st->Update->UpdatedAt.IsZero() &&
      now.Sub(st->Update->UpdatedAt) < std::chrono::seconds(604800))
    version += " · updated " + ui::Ago(st->Update->UpdatedAt, now);
  else
    version += d.Cfg.AutoUpdate ? " · auto-update on" : " · auto-update off";
  resp.push_back(ui::StyleDim.Render(version));

  // The response box takes the headline's place. In the first case below the healthy count equals
  // the total, so it can serve as the number of baits armed.
  if (!responding) {
    std::string headline;
    if (running && all_healthy)
      headline = ui::StyleOK.Bold().Render("● Protected") + ui::StyleMuted.Render(fmt::format("  ·  {} baits armed", healthy));
    else if (running)
      headline = ui::StyleWarn.Bold().Render("● Needs attention") +
                 ui::StyleMuted.Render("  ·  some baits are missing or changed: ") + ui::StyleAccent.Render("qvl doctor --fix");
    else
      headline = ui::StyleBad.Bold().Render("● Not protected") +
                 ui::StyleMuted.Render("  ·  the service isn't running: ") + ui::StyleAccent.Render("qvl doctor --fix");
    out += detail::hang(" " + headline, w, 3) + "\n\n";
  }
  if (!ended.empty()) out += ended + "\n";

  // Side by side the two panels share the width; stacked, each has all of it.
  const bool stacked = w < 70;
  // Side by side, three cells go to the gap and the margin, and the right panel takes the odd one:
  // 100 columns give 48 and 49, 70 give 33 and 34.
  const int l = stacked ? w - 2 : (w - 3) / 2, r = stacked ? w - 2 : w - l - 3;
  ui::BoxStyle lb = ui::StyleBox, rb = ui::StyleBox;
  lb.width = l;
  rb.width = r;
  const std::string left = lb.Render(ui::StyleHeading.Render("Protection") + "\n" + fit(prot, l));
  const std::string right = rb.Render(ui::StyleHeading.Render("Response") + "\n" + fit(resp, r));
  if (!stacked) out += ui::JoinHorizontal({left, right}, 1) + "\n";
  else out += left + "\n" + right + "\n";

  out += "\n" + ui::StyleHeading.Render(" Recent alerts") + "\n";
  // The lines under the table wrap on a narrow terminal, two columns in.
  const std::string reports = detail::hang("  " + ui::Hint("Full reports, in your web browser:", "qvl reports") +
                                       ui::StyleDim.Render("  (in Terminal, run sudo qvl reports)"),
                                   w, 4) +
                              "\n";
  const std::string nothing = detail::hang(ui::StyleMuted.Render("  Nothing has touched your baits yet. ") +
                                       ui::Hint("See what a catch looks like:", "qvl test"),
                                   w, 4) +
                              "\n";
  // The total is tested before the open count: both are zero when there is no history, and "all
  // answered" would be the wrong words for that.
  if (d.Limited) {
    if (d.AlertCount == 0)
      out += nothing;
    else if (d.OpenCount <= 0)
      out += detail::hang(ui::StyleMuted.Render("  " + plural(d.AlertCount, "alert", "alerts") +
                                        " in the history, all answered.  ") +
                      ui::Hint("See them:", "qvl alerts"),
                  w, 4) +
             "\n";
    else
      out += detail::hang("  " +
                              ui::StyleWarn.Render(plural(d.OpenCount, "alert is", "alerts are") +
                                                   " waiting for your answer") +
                      ui::StyleMuted.Render(fmt::format(" ({} in total).  ", d.AlertCount)) +
                      ui::Hint("See them:", "qvl alerts"),
                  w, 4) +
             "\n";
    out += detail::hang(
               ui::StyleDim.Render("  Alerts and baits are only shown to administrators (the commands ask for it)."), w,
               4) +
           "\n";
    out += reports;
  } else if (!d.Alerts.empty()) {
    // The table ends without a break, so one is added. With the state at hand it can drop freezes
    // and cut-offs that a restart ended.
    out += AlertTable(d.Alerts, w, st) + "\n" + reports;
  } else {
    out += nothing;
  }
  return out;
}

namespace detail {

std::string liveView(const StatusData& d) {
  return RenderStatus(d) + "\n" + ui::StyleDim.Render("  q quit · r refresh · live, updates every 2s") + "\n";
}

// The results are string literals, so the view stays valid after the key is gone. An empty one
// means the key does nothing.
std::string_view liveKey(std::string_view key) {
  if (key == "q" || key == "esc" || key == "ctrl+c") return "quit";
  if (key == "r") return "refresh";
  return "";
}

}  // namespace detail

Status RunDashboard(bool once) {
  StatusData data = LoadStatus();
  // The live view reads its keys from standard input: without a terminal
  // there, the screen is printed once, as it is off a terminal.
  if (once || !ui::IsTTY() || isatty(0) != 1) {
    const std::string text = RenderStatus(data);
    fwrite(text.data(), 1, text.size(), stdout);
    return Ok();
  }
  // Pushes out buffered text first, so it can't come out in the middle of the live screen.
  fflush(stdout);
  constexpr int kTick = 1;
  ui::Program p({.altScreen = true}, [&] { return detail::liveView(data); });
  return p.Run([](ui::Program& p) { p.After(std::chrono::seconds(2), kTick); },
               [&](ui::Program& p, const ui::Msg& m) {
                 if (m.kind == ui::Msg::Kind::Timer && m.id == kTick) {
                   // The timer is set again after the load, so a slow load delays the next tick
                   // and ticks don't pile up.
                   data = LoadStatus();
                   p.After(std::chrono::seconds(2), kTick);
                 } else if (m.kind == ui::Msg::Kind::Key) {
                   // Refresh only reloads. Setting a timer for it too would start a second chain
                   // of ticks beside the first.
                   const auto what = detail::liveKey(m.key);
                   if (what == "quit") p.Quit();
                   else if (what == "refresh") data = LoadStatus();
                 }
               });
}

}  // namespace qvl::tui
