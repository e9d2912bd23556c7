// The card after an install: its rows as the settings and state make them.
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/text.h"
#include "cli/internal.h"
#include "ui/ui.h"

namespace qvl::cli {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Runs of blanks as one.
std::string Squeeze(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

// The card's text without its frame: the lines inside the border joined by
// blanks, every run of blanks as one, so a row wrapped inside the card reads
// as one line.
std::string Unframed(const std::string& card) {
  std::string out;
  for (const auto& l : Split(card, "\n")) {
    std::string_view t = TrimSpace(l);
    if (!t.starts_with("│")) continue;
    t.remove_prefix(std::string_view("│").size());
    if (t.ends_with("│")) t.remove_suffix(std::string_view("│").size());
    t = TrimSpace(t);
    if (!t.empty()) out += (out.empty() ? "" : " ") + std::string(t);
  }
  return Squeeze(out);
}

TEST(DoneCard, LearningRowOnlyWhileItMatters) {
  Override plain(ui::hooks::StdoutIsTerminal, [] { return false; });
  const Time now = Time::Unix(1700000000);
  Override clock(hooks::Now, [now] { return now; });
  const std::string row = "Learning  3 days left  ·  critical threats are stopped meanwhile";
  const struct {
    const char* preset;
    Time until;
    bool shown;
  } cases[] = {
      {"strict", now.Add(72h), true},     // warn tier acts: learning holds it back
      {"balanced", now.Add(72h), false},  // only critical acts: nothing to hold back
      {"strict", now.Add(-1s), false},    // ended
      {"strict", Time(), false},          // never set
  };
  for (const auto& c : cases) {
    config::Config cfg;
    ASSERT_TRUE(cfg.ApplyPreset(c.preset));
    cfg.LearningUntil = c.until;
    const std::string card = detail::renderDoneCard(cfg, nullptr, nullptr, true);
    EXPECT_EQ(Has(card, row), c.shown) << c.preset << "\n" << card;
    EXPECT_TRUE(Has(card, "0 planted, watched through")) << card;
  }
}

TEST(DoneCard, ResponseRowNamesThePresetAndWhatHappensToACriticalReader) {
  Override plain(ui::hooks::StdoutIsTerminal, [] { return false; });
  for (const char* preset : {"alert", "balanced", "strict"}) {
    config::Config cfg;
    ASSERT_TRUE(cfg.ApplyPreset(preset));
    const std::string card = detail::renderDoneCard(cfg, nullptr, nullptr, true);
    // The row may wrap inside the card; read whole, it is the same.
    const std::string row = Squeeze("Response " + cfg.PresetName() + " · " + detail::responseLine(cfg));
    EXPECT_TRUE(Has(Unframed(card), row)) << row << "\n" << card;
  }
  config::Config alert;
  ASSERT_TRUE(alert.ApplyPreset("alert"));
  EXPECT_EQ(detail::responseLine(alert), "alerts only, never acts");
}

TEST(DoneCard, TitleAndWaitingCount) {
  Override plain(ui::hooks::StdoutIsTerminal, [] { return false; });
  config::Config cfg;
  config::State st;
  for (const char* id : {"ssh-key", "aws", "exodus"}) st.Waiting[id] = {.Name = id};
  st.Baits["telegram"] = {.ID = "telegram", .Status = "ok"};
  const std::string first = detail::renderDoneCard(cfg, &st, nullptr, true);
  EXPECT_TRUE(Has(first, "✓ You're protected.")) << first;
  EXPECT_TRUE(Has(Unframed(first), "1 planted, watched through Apple's Endpoint Security (eslogger) · 3 more "
                                    "waiting (qvl doctor)")) << first;
  EXPECT_TRUE(Has(detail::renderDoneCard(cfg, nullptr, nullptr, false), "✓ All set. You're protected."));
}

TEST(DoneCard, EveryRowStaysInsideTheFrame) {
  Override plain(ui::hooks::StdoutIsTerminal, [] { return false; });
  // Everything on: a dozen decoys, three waiting, ransomware undo with its
  // schedule, every block list.
  config::Config cfg;
  cfg.Undo.On = true;
  cfg.VirOzurav.On = true;
  cfg.VirOzurav.Categories = {"malware", "ads", "telemetry", "adult", "gambling", "social", "piracy", "bypass"};
  config::State st;
  for (int i = 0; i < 12; ++i) st.Baits["b" + std::to_string(i)] = {.ID = "b" + std::to_string(i), .Status = "ok"};
  for (const char* id : {"ssh-key", "aws", "exodus"}) st.Waiting[id] = {.Name = id};
  for (int cols : {120, 80, 60, 40}) {
    Override w(ui::hooks::TerminalColumns, [cols] { return cols; });
    const std::string card = detail::renderDoneCard(cfg, &st, nullptr, true);
    const auto lines = Split(card, "\n");
    const int width = std::min(std::min(cols, 100) - 2, 84);
    // Every line of the frame is as wide as the card and closed on the right.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_EQ(ui::DisplayWidth(lines[i]), width) << cols << ": " << lines[i];
      EXPECT_TRUE(lines[i].ends_with("│") || lines[i].ends_with("╮") || lines[i].ends_with("╯")) << lines[i];
    }
    EXPECT_TRUE(Has(Unframed(card), "12 planted, watched through")) << card;
    EXPECT_TRUE(Has(Unframed(card), "3 more waiting (qvl doctor)")) << card;
    EXPECT_TRUE(Has(Unframed(card), Squeeze("Ransomware undo on · " + detail::undoSettingsLine(cfg.Undo)))) << card;
  }
}

}  // namespace
}  // namespace qvl::cli
