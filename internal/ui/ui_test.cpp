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
  EXPECT_EQ(Callout("one two three four", 12), "! one two   \n  three four");
}

TEST(Words, TierWordsBadgesAndDots) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  EXPECT_EQ(TierWord("warn"), "suspicious");
  EXPECT_EQ(TierWord("bogus"), "info");
  EXPECT_EQ(TierBadge("warn"), " SUSPICIOUS ");
  EXPECT_EQ(TierBadge("bogus"), " BOGUS ");
  Override on(hooks::StdoutIsTerminal, [] { return true; });
  EXPECT_EQ(TierBadge("bogus"), "\x1b[1m BOGUS \x1b[0m");
  EXPECT_EQ(TierBadge("critical"), "\x1b[1;38;2;255;255;255;48;2;215;38;61m CRITICAL \x1b[0m");
  EXPECT_EQ(TierDot(""), StyleInfo.Render("●"));
  EXPECT_EQ(TierWord("critical"), StyleBad.Bold().Render("critical"));
}

TEST(Words, KVBarTruncateAgo) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  EXPECT_EQ(KV({{"Process", "a"}, {"  from page", "b"}}), "Process      a\n  from page  b");
  EXPECT_EQ(KV({}), "");
  const std::string bar = Bar(3, 10, 20);
  EXPECT_EQ(DisplayWidth(bar), 20);
  EXPECT_EQ(Bar(3, 0, 20), "");
  EXPECT_EQ(Bar(3, 10, 0), "");
  {
    Override on(hooks::StdoutIsTerminal, [] { return true; });
    const std::string b = Bar(3, 10, 20);
    EXPECT_EQ(b.find("━━━━━━\x1b[0m"), b.find("━") ) << b;  // six filled cells, then the track
    EXPECT_EQ(DisplayWidth(b), 20);
    // Escapes survive a cut and count nothing.
    const std::string t = Truncate(StyleOK.Render(std::string(30, 'x')), 10);
    EXPECT_EQ(DisplayWidth(t), 10);
    EXPECT_TRUE(t.ends_with("…\x1b[0m")) << t;
  }
  const std::string thirty(30, 'y');
  EXPECT_EQ(Truncate(thirty, 10), std::string(9, 'y') + "…");
  EXPECT_EQ(Truncate(thirty, 1), thirty);
  EXPECT_EQ(Truncate("日本語日本語", 7), "日本語…");

  using namespace std::chrono;
  const Time now = Time::Unix(1700000000);
  const struct {
    nanoseconds ago;
    const char* words;
  } cases[] = {{59s, "just now"}, {-5min, "just now"}, {59min + 59s, "59m ago"}, {47h + 59min, "47h ago"},
               {48h, "2d ago"},   {71h, "2d ago"}};
  for (const auto& c : cases) EXPECT_EQ(Ago(now.Add(-c.ago), now), c.words) << c.words;
  EXPECT_EQ(Ago(Time(), now), "never");
}

TEST(Logo, GradientRunsAcrossTheColumns) {
  Override on(hooks::StdoutIsTerminal, [] { return true; });
  const auto rows = Logo();
  ASSERT_EQ(rows.size(), 2u);
  // Dark background: the first column starts the gradient, the last ends it.
  EXPECT_TRUE(rows[0].starts_with("\x1b[38;2;155;240;170m")) << rows[0];
  EXPECT_NE(rows[1].find("\x1b[38;2;63;184;175m"), std::string::npos) << rows[1];
  EXPECT_NE(rows[0].find("\x1b[38;2;118;218;172m"), std::string::npos) << rows[0];  // #76DAAC, column 4
  for (const auto& r : rows) EXPECT_EQ(DisplayWidth(r), 11);
  const std::string b = Banner("x");
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 1);
}

TEST(Blocks, BoxesWrapAndJoin) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  BoxStyle box = StyleBox;
  box.width = 12;
  EXPECT_EQ(box.Render("one two three"), "╭──────────╮\n│  one     │\n│  two     │\n│  three   │\n╰──────────╯");
  EXPECT_EQ(JoinHorizontal({"a\nbb\nc", "x"}, 1), "a  x\nbb \nc  ");
  EXPECT_EQ(WrapBlock("aaaa bb", 2, 6), "  aaaa\n  bb  ");
  EXPECT_EQ(WrapLines("abcdefgh", 3), (std::vector<std::string>{"abc", "def", "gh"}));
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
