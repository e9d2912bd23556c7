// The card after an install: its rows as the settings and state make them.
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "cli/internal.h"
#include "ui/ui.h"

namespace qvl::cli {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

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
    const std::string row = "Response  " + cfg.PresetName() + "  ·  " + detail::responseLine(cfg);
    EXPECT_TRUE(Has(card, row)) << row << "\n" << card;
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
  EXPECT_TRUE(Has(first, "1 planted, watched through Apple's Endpoint Security (eslogger)  ·  3 more waiting "
                         "(qvl doctor)")) << first;
  EXPECT_TRUE(Has(detail::renderDoneCard(cfg, nullptr, nullptr, false), "✓ All set. You're protected."));
}

}  // namespace
}  // namespace qvl::cli
