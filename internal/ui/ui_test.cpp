#include "ui/ui.h"

#include <gtest/gtest.h>

#include "base/hooks.h"

namespace qvl::ui {
namespace {

TEST(Styles, PlainOffTerminalAnsiOnIt) {
  {
    Override off(hooks::StdoutIsTerminal, [] { return false; });
    EXPECT_EQ(Command.Render("qvl"), "qvl");
    EXPECT_EQ(Hint("Run", "qvl install"), "Run qvl install");
  }
  Override on(hooks::StdoutIsTerminal, [] { return true; });
  const std::string s = Command.Render("qvl");
  EXPECT_EQ(s.rfind("\x1b[1;38;2;", 0), 0u) << s;
  EXPECT_NE(s.find("qvl\x1b[0m"), std::string::npos);
  EXPECT_EQ(DisplayWidth(s), 3);
}

TEST(Words, Until) {
  using namespace std::chrono;
  const Time now = Time::Unix(1700000000);
  const struct {
    nanoseconds left;
    const char* words;
  } cases[] = {{-1s, "ended"},           {0s, "ended"},           {30s, "1m left"},
               {59min, "60m left"},      {3h + 59min, "3h left"}, {48h, "48h left"},
               {59h, "2 days left"},     {60h, "3 days left"}};
  for (const auto& c : cases) EXPECT_EQ(Until(now.Add(c.left), now), c.words) << c.words;
}

TEST(Banner, LogoFieldIsBlockCharactersOnly) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  const std::string b = Banner("tagline here");
  const auto nl = b.find('\n');
  ASSERT_NE(nl, std::string::npos);
  for (std::string row : {b.substr(0, nl), b.substr(nl + 1)}) {
    ASSERT_EQ(row[0], ' ');
    const std::string field = row.substr(1, row.find(' ', 1) - 1);
    for (size_t i = 0; i < field.size(); i += 3) {
      const std::string ch = field.substr(i, 3);
      EXPECT_TRUE(ch == "▄" || ch == "▀" || ch == "█") << row;
    }
  }
  EXPECT_NE(b.find("   Quorvel\n"), std::string::npos);
  EXPECT_TRUE(b.ends_with("   tagline here"));
  EXPECT_EQ(DisplayWidth(b.substr(0, nl)), DisplayWidth(b.substr(nl + 1)) - DisplayWidth("tagline here") + 7);
}

TEST(Lists, AlignByDisplayWidth) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  EXPECT_EQ(KV({{"Baits", "3"}, {"Prüfung", "ok"}}), "Baits    3\nPrüfung  ok");
  EXPECT_EQ(Cmd({{"qvl test", "watch it"}, {"qvl", "status"}}), "qvl test   watch it\nqvl        status");
  EXPECT_EQ(Callout("one two three four", 12), "! one two\n  three four");
}

TEST(RunSteps, SoftFailuresPassHardOnesStop) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  int ran = 0;
  std::vector<Step> steps = {
      {"First", [&]() -> Result<std::string> { ++ran; return std::string("fine"); }},
      {"Soft", [&]() -> Result<std::string> { ++ran; return qvl::Fail("meh"); }, true},
      {"Hard", [&]() -> Result<std::string> { ++ran; return qvl::Fail("broken"); }},
      {"Never", [&]() -> Result<std::string> { ++ran; return std::string(); }},
  };
  testing::internal::CaptureStdout();
  auto st = RunSteps("Setting up", steps);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Hard: broken");
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(out, " Setting up\n  ✓ First (fine)\n  ! Soft: meh\n  ✗ Hard: broken\n");
}

}  // namespace
}  // namespace qvl::ui
