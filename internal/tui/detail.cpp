/*
 * Builds the full text of one alert as a string, section by section, and prints nothing itself.
 * AlertDetail sets the order and hands the parts it calls the terminal width, read once at the
 * start; a section whose data is absent is left out. Names, paths and command lines from the
 * machine go through alerts::Visible before they are styled.
 */
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/text.h"
#include "tui/tui.h"
#include "ui/ui.h"

namespace qvl::tui {

namespace {


std::string heading(std::string_view text) { return "\n" + ui::StyleHeading.Render(text) + "\n"; }

// The styled text word-wrapped inside `w` - 2 columns after `n` blanks.
std::string wrapped(std::string_view text, int n, int w) { return ui::WrapBlock(text, n, w - 2) + "\n"; }

// Parsing runs with exceptions off, so broken JSON yields a discarded value that fails the object
// test. A missing or non-string headline gives an empty string too; get<std::string>() would throw
// on another type without the check.
std::string headline(const alerts::Autopsy& a) {
  if (a.Other.empty()) return "";
  auto j = nlohmann::json::parse(a.Other, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("headline");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string responseLabel(std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"kill", "Kill the process tree"},
      {"freeze", "Freeze the process (and its children) so it can't upload"},
      {"isolate", "Isolate the Mac from the network (QVL alerts still get out)"},
      {"put-back", "Put back what it changed"},
      {"left-running", "Left it running: it's the browser you're using"},
      {"block-program", "Block that program's internet access"},
      {"disable-adapters", "Disable network adapters (blunt fallback)"}};
  for (const auto& [a, l] : kLabels)
    if (a == action) return std::string(l);
  // A name that isn't in the table is shown as it came, so an unlisted action still gets a line.
  return std::string(action);
}

// Needs `Autopsy` set; the caller tests it. At most three steps are shown: five give three lines
// and "+ 2 more".
std::string autopsyPart(const alerts::Alert& a, int w) {
  const auto& au = *a.Autopsy;
  std::string out = heading("Did it take your real data?");
  // An answer other than these two gets the warning style, so an unfamiliar one doesn't look like
  // good news.
  const ui::Style& s = au.Answer == "read" ? ui::StyleBad : au.Answer == "no-sign" ? ui::StyleOK : ui::StyleWarn;
  out += wrapped(s.Render(alerts::Visible(headline(au))), 2, w);
  for (size_t i = 0; i < au.Steps.size() && i < 3; ++i) out += wrapped(fmt::format("{}. {}", i + 1, au.Steps[i]), 4, w);
  if (au.Steps.size() > 3) out += ui::StyleDim.Render(fmt::format("    + {} more", au.Steps.size() - 3)) + "\n";
  out += "  " + ui::Hint("The full report, in your browser:", "qvl report " + detail::shortID(a.ID)) + "\n";
  return out;
}

// Sorts connections into remote ones, listed with repeats folded, and local or listening ones,
// which are merely counted. `keys` and `parts` grow together, so an index means the same
// destination in both.
std::string networkPart(const alerts::Process& p) {
  int local = 0;
  std::vector<std::pair<std::string, int>> keys;
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& c : p.Connections) {
    const std::string& r = c.Remote;
    // An empty remote, a listener, a wildcard address and loopback all name no other machine at
    // the far end.
    if (r.empty() || c.State == "LISTEN" || r.starts_with("0.0.0.0") || r.starts_with("[::]") ||
        r.starts_with("127.") || r.starts_with("[::1]")) {
      ++local;
      continue;
    }
    // The protocol is part of the key: TCP and UDP to one address are two lines, while three TCP
    // connections to it are one line with ×3.
    const std::string key = c.Proto + " " + r;
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (it != keys.end()) {
      ++it->second;
      continue;
    }
    keys.push_back({key, 1});
    parts.push_back({c.Proto, r});
  }
  std::string out = heading("Network at detection");
  for (size_t i = 0; i < keys.size() && i < 8; ++i) {
    std::string proto = parts[i].first;
    // Pads short names to four columns so the arrows line up; resizing without the test would cut
    // a longer name.
    if (proto.size() < 4) proto.resize(4, ' ');
    out += "  " + ui::StyleMuted.Render(proto) + " → " + ui::StyleTitle.Render(alerts::Visible(parts[i].second));
    if (keys[i].second > 1) out += ui::StyleDim.Render(fmt::format("  ×{}", keys[i].second));
    out += "\n";
  }
  if (keys.size() > 8) out += ui::StyleDim.Render(fmt::format("  + {} more destinations", keys.size() - 8)) + "\n";
  // With no remote destination this line is skipped, as the sentence below carries the local count
  // already.
  if (!keys.empty() && local > 0) out += ui::StyleDim.Render(fmt::format("  + {} local or listening", local)) + "\n";
  if (keys.empty())
    out += "  " + ui::StyleOK.Render("no open connections to other machines") +
           ui::StyleDim.Render(fmt::format("  ({} local; ones it had already closed aren't known)", local)) + "\n";
  return out;
}

std::string readerPart(const alerts::Alert& a, int w) {
  const auto& p = *a.Process;
  std::vector<std::pair<std::string, std::string>> rows;
  rows.push_back({"Process", alerts::Visible(a.ExeName()) + fmt::format(" (pid {})", p.PID)});
  if (!p.Image.empty()) rows.push_back({"Path", alerts::Visible(p.Image)});
  rows.push_back({"Signature", (p.Signature.Valid ? ui::StyleOK : ui::StyleBad).Render(alerts::Visible(p.Signature.String()))});
  if (!p.CommandLine.empty()) rows.push_back({"Command", ui::Truncate(alerts::Visible(p.CommandLine), w - 14)});
  if (!p.User.empty()) rows.push_back({"User", alerts::Visible(p.User)});
  if (!p.SHA256.empty()) rows.push_back({"SHA-256", p.SHA256});
  if (p.Origin) {
    const auto& o = *p.Origin;
    rows.push_back({"Downloaded", ui::Truncate(alerts::Visible(o.Where()), w - 14)});
    // Shown as codes too: these came from the download's own records.
    if (!o.URL.empty() && !o.Referrer.empty())
      rows.push_back({"  from page", ui::Truncate(alerts::Visible(o.Referrer), w - 14)});
    if (!o.Via.empty() && !o.URL.empty()) rows.push_back({"  by", alerts::Visible(o.Via)});
    // The row appears when the marked file isn't the running image, case ignored; otherwise it
    // would repeat Path.
    if (!EqualFold(o.File, p.Image)) rows.push_back({"  marked on", ui::Truncate(alerts::Visible(o.File), w - 14)});
  }
  // Labels step inwards by two columns per entry: "Parent", then two blanks and "└ parent", then
  // four. An exited parent shows its pid without an image, plus a signer if one is recorded.
  for (size_t k = 0; k < p.Parents.size(); ++k) {
    const auto& par = p.Parents[k];
    std::string v = par.Exited ? fmt::format("pid {} (exited)", par.PID)
                               : alerts::Visible(par.Image) + fmt::format(" (pid {})", par.PID);
    if (!par.Signer.empty()) v += ", signed by " + alerts::Visible(par.Signer);
    rows.push_back({k == 0 ? "Parent" : std::string(2 * k, ' ') + "└ parent", v});
  }
  // Long values (a program's name, its path) wrap under themselves.
  std::string out = heading("Reader") + detail::indent(ui::KV(rows, w - 2), 2) + "\n";
  for (const auto& line : alerts::SecurityLines(&p)) out += wrapped(ui::StyleWarn.Render(line), 2, w);
  // No recorded connections means no network section at all; the "no open connections" line is for
  // a list that held just local ones.
  if (!p.Connections.empty()) out += networkPart(p);
  return out;
}

std::string responsePart(const alerts::Alert& a, int w) {
  std::string out = heading("Response");
  for (const auto& r : a.Actions) {
    out += "  " + ui::Check(r.OK, responseLabel(r.Action)) + "\n";
    if (!r.Detail.empty()) out += wrapped(ui::StyleDim.Render(alerts::Visible(r.Detail)), 4, w);
  }
  if (a.LatencyMS > 0) {
    // Empty when there are no baits, so the choice below then rests on the alert itself. The tests
    // run in order: a miner alert whose first bait says elevate still gets the mining phrase.
    const std::string first = a.Baits.empty() ? "" : a.Baits.front().Access;
    std::string phrase;
    if (a.Kind == "miner" || first == "mine") phrase = "after it logged in to mine";
    else if (first == "elevate") phrase = "after it went around the admin prompt";
    else if (a.Kind == "clipper" || first == "swap") phrase = "after it swapped the address";
    else if (a.Kind == "password") phrase = "after it started";
    else phrase = a.Instant ? "after it opened the bait" : "after the read was logged";
    out += "  " + ui::StyleOK.Render(fmt::format("{} ms", a.LatencyMS)) + " " + ui::StyleMuted.Render(phrase) + "\n";
  }
  return out;
}

std::string checklistPart(const alerts::Alert& a, int w) {
  const auto steps = alerts::Todo(a).Steps;
  const bool autopsy_steps = a.Autopsy && !a.Autopsy->Steps.empty();
  // A resolved alert shows its list only if something was ticked or the autopsy gave steps; an
  // open one shows it whenever there are steps.
  if (steps.empty() || !(a.Status != alerts::kResolved || !a.Ticks.empty() || autopsy_steps)) return "";
  std::string out =
      heading(autopsy_steps && !a.Autopsy->Finished.IsZero() ? "Do these now" : "If you didn't cause this");
  int done = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Ticks are looked up by a key made from the step and not by its position, so reordering the
    // list doesn't by itself move them.
    const bool ticked = a.Ticked(alerts::StepKey(steps[i]));
    done += ticked;
    // Wrapped after 5 blanks, then 3 are cut from the front: the first line starts after 2 blanks
    // with its number, and later lines sit at 5, under the text that follows "1. ".
    const std::string block = ui::WrapBlock(fmt::format("{}. {}{}", i + 1, ticked ? "(done) " : "", steps[i]), 5, w - 2);
    out += block.substr(3) + "\n";
  }
  out += "  " + ui::StyleMuted.Render(fmt::format("{} of {} done. ", done, steps.size())) +
         ui::Hint("Tick one off:", "qvl alerts done " + detail::shortID(a.ID) + " <number>") + "\n";
  return out;
}

}  // namespace

std::string AlertDetail(const alerts::Alert& a) {
  const int w = ui::Width();
  // A title quoting a long program name wraps rather than run past the edge.
  std::string out =
      "\n" + detail::hang(ui::TierBadge(a.Tier) + " " + ui::StyleTitle.Render(alerts::Visible(a.Title)), w, 2) + "\n";
  const Civil c = a.Time.Local().Fields();
  out += ui::StyleMuted.Render(fmt::format("{} {} {} {}, {:02}:{:02}:{:02}  ·  alert {}", ui::DayAbbr(c.weekday),
                                           ui::MonthAbbr(c.month), c.day, c.year, c.hour, c.minute,
                                           c.second, detail::shortID(a.ID))) +
         "\n";
  if (!a.Summary.empty()) out += "\n" + wrapped(ui::StyleText.Render(alerts::Visible(a.Summary)), 0, w);
  if (a.Test) out += ui::StyleInfo.Render("This was a test run by `qvl test`.") + "\n";
  if (a.Learning)
    out += ui::StyleWarn.Render("Learning mode: no action was taken. ") + ui::Hint("Review with", "qvl learn") + "\n";
  if (!a.Baits.empty()) {
    out += heading("Baits touched");
    for (const auto& b : a.Baits) {
      const Civil t = b.Time.Local().Fields();
      // Nanoseconds are cut to milliseconds, not rounded: 7,900,000 prints as .007.
      out += fmt::format("  {} {} {}\n    {}\n",
                         ui::StyleMuted.Render(fmt::format("{:02}:{:02}:{:02}.{:03}", t.hour, t.minute, t.second,
                                                           t.nsec / 1000000)),
                         b.Access, ui::StyleTitle.Render(alerts::Visible(b.Name)),
                         ui::StyleDim.Render(alerts::Visible(b.Path)));
    }
  }
  if (a.Autopsy) out += autopsyPart(a, w);
  if (a.Process) out += readerPart(a, w);
  if (!a.Verdict.Reasons.empty()) {
    out += heading("Why this severity");
    for (const auto& r : a.Verdict.Reasons) {
      // Four columns go to the bullet or the matching indent, and two stay free at the right edge.
      const auto lines = ui::WrapLines(alerts::Visible(r), w - 6);
      for (size_t i = 0; i < lines.size(); ++i)
        out += (i == 0 ? "  " + ui::StyleMuted.Render("•") + " " : std::string(4, ' ')) + lines[i] + "\n";
    }
  }
  if (!a.Actions.empty()) out += responsePart(a, w);
  if (a.Status == alerts::kNoted)
    out += "\n" +
           ui::StyleMuted.Render("Noted quietly: it looks legitimate, so QVL didn't interrupt you about it. Nothing "
                                 "waits for an answer; if it's yours, trusting it keeps it out of the history too.") +
           "\n";
  // A resolved alert gets its note in place of next steps, so the person isn't told to act on
  // something settled.
  if (a.Status == alerts::kResolved) {
    out += "\n" + ui::StyleOK.Render("✓ Resolved: " + alerts::Visible(a.Note)) + "\n";
  } else if (const auto next = alerts::NextSteps(a); !next.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& n : next) rows.push_back({n.Command, n.Why});
    out += "\n" + ui::StyleHeading.Render("What now") + "\n" + detail::indent(ui::Cmd(rows), 2) + "\n";
  }
  out += checklistPart(a, w);
  return out;
}

}  // namespace qvl::tui
