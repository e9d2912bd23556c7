/*
 * Lays alerts out as a table for the terminal and holds the wrapping helper that the status screen
 * uses as well. AlertTable goes over the list twice: once to find the width of the program column,
 * then to write a row for each alert and, if there is something to tell, a second line. Widths are
 * counted in terminal cells, and what the fixed columns leave goes to the column of what was read.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "tui/tui.h"
#include "ui/ui.h"

namespace qvl::tui {

namespace detail {

std::string shortID(std::string_view id) { return alerts::ShortID(id); }

// The pad also follows a break at the very end of the text. A negative n counts as 0.
std::string indent(std::string_view text, int n) {
  const std::string pad(n > 0 ? n : 0, ' ');
  std::string out = pad;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

std::string hang(const std::string& row, int w, int indent, size_t most) {
  if (ui::DisplayWidth(row) <= w) return row;
  // The first line is wrapped to the reduced width too: 42 cells with an indent of 2 wrap at 40.
  // The floor of 8 keeps the width positive on a very narrow terminal.
  auto lines = ui::WrapLines(row, std::max(w - indent, 8));
  if (lines.size() > most) {
    // The limit has to be at least 1, as the last kept line is read. The marks go on before the
    // cut so that a full line overflows: 40 cells become 42 and are cut to 39 and one "…".
    lines.resize(most);
    lines.back() = ui::Truncate(lines.back() + "……", std::max(w - indent, 8));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i)
    out += (i ? "\n" + std::string(static_cast<size_t>(indent), ' ') : "") + lines[i];
  return out;
}

}  // namespace detail

namespace {


// The words of responses that worked, in the table's second line.
std::string_view doneWord(std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"freeze", "frozen"},         {"block-program", "internet cut"}, {"kill", "killed"},
      {"disable-adapters", "adapters off"}, {"left-running", "left running"}, {"put-back", "put back"},
      {"isolate", "Mac isolated"}};
  for (const auto& [a, w] : kWords)
    if (a == action) return w;
  return "";
}

// Three baits give the first name and "+2 more"; with none, the alert's title stands in.
std::string whatItRead(const alerts::Alert& a) {
  if (a.Baits.empty()) return alerts::Visible(a.Title);
  std::string s = a.Baits.front().Name;
  if (a.Baits.size() > 1) s += fmt::format(" +{} more", a.Baits.size() - 1);
  return s;
}

}  // namespace

std::string AlertTable(const std::vector<alerts::Alert>& list, int width, const config::State* inForce) {
  int p = 8;
  // The program's name came from the watched program: its hidden characters
  // are shown as codes, never sent to the terminal.
  for (const auto& a : list) p = std::max(p, std::min(22, ui::DisplayWidth(alerts::Visible(a.ExeName()))));
  // A terminal too narrow for the columns still gets a few cells of what was
  // read rather than a negative width.
  const int h = std::max(6, width - p - 38);
  // The 38 taken off above are the margin of 2, time 12, severity 12, id 4 and four gaps of 2.
  // With a program column of 22, a width of 80 leaves 20.
  std::string out = ui::StyleDim.Render(fmt::format("  {:<12}  {:<12}  {}  {}  {}", "WHEN", "SEVERITY",
                                                    ui::PadRight("PROGRAM", p), ui::PadRight("WHAT IT READ", h), "ID")) +
                    "\n";
  for (const auto& a : list) {
    const Civil c = a.Time.Local().Fields();
    const std::string when = fmt::format("{} {:02} {:02}:{:02}", ui::MonthAbbr(c.month), c.day,
                                         c.hour, c.minute);
    const std::string sev = ui::PadRight(ui::TierDot(a.Tier) + " " + ui::TierWord(a.Tier), 12);
    // Cut first and styled after, so the cut can't fall inside a colour code.
    const std::string prog = ui::PadRight(ui::StyleText.Render(ui::Truncate(alerts::Visible(a.ExeName()), p)), p);
    const std::string what = ui::PadRight(ui::Truncate(whatItRead(a), h), h);
    out += fmt::format("  {}  {}  {}  {}  {}\n", ui::StyleMuted.Render(when), sev, prog, what,
                       ui::StyleDim.Render(detail::shortID(a.ID)));

    std::vector<std::string> tags;
    if (a.Test) tags.emplace_back("test");
    if (a.Verdict.Swept.size() >= 2) tags.emplace_back("sweep");
    if (a.Learning) tags.emplace_back("learning");
    // Once a restart ended some of its response, a freeze or a cut-off is
    // told only while the state still holds it.
    const bool ended = a.Did(config::kEnded);
    // Until a restart has ended something, actions are told as recorded. After that, freezes and
    // cut-offs are looked up in the state by alert id, and without a state no action is tagged.
    const auto holds = [&](std::string_view action) {
      if (!ended) return true;
      if (!inForce) return false;
      if (action == config::kFreeze)
        return std::ranges::any_of(inForce->Frozen, [&](const auto& f) { return f.AlertID == a.ID; });
      if (action == config::kBlockProgram)
        return std::ranges::any_of(inForce->Blocked, [&](const auto& b) { return b.AlertID == a.ID; });
      return true;
    };
    for (const auto& act : a.Actions)
      if (act.OK && !doneWord(act.Action).empty() && holds(act.Action)) tags.emplace_back(doneWord(act.Action));
    if (ended) tags.emplace_back("ended by a restart");
    std::string answer;
    if (a.Status == alerts::kNoted) answer = ui::StyleDim.Render("noted quietly: looks legitimate");
    else if (a.Status == alerts::kResolved) answer = ui::StyleOK.Render(a.Note.empty() ? "✓ resolved" : "✓ " + a.Note);
    if (tags.empty() && answer.empty()) continue;
    // Thirty blanks reach the program column: 2 + 12 + 2 + 12 + 2.
    std::string second(30, ' ');
    if (!tags.empty()) second += ui::StyleMuted.Render(JoinStrings(tags, " · "));
    if (!tags.empty() && !answer.empty()) second += ui::StyleMuted.Render("  ·  ");
    out += second + answer + "\n";
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace qvl::tui
