/*
 * Pins down the exact text the presentation code produces, and how it behaves on a live terminal.
 * The rendering tests run in this process: Override swaps a hook for a scope, so a test decides
 * whether output counts as a terminal, how wide it is and which colours it has. The live tests
 * fork a child onto a pseudo-terminal through OnPty, type keys into the master side and wait with
 * ReadUntil for the screen to show each state before going on. The children report their result as
 * a last line of text, because variables they change are not visible to the parent. The step tests
 * also raise real signals, so the order of waiting, signalling and releasing matters.
 */
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/hooks.h"
#include "base/text.h"
#include "ui/form.h"
#include "ui/internal.h"
#include "ui/term.h"

namespace qvl::ui {
namespace {

// Every test here (and the children it forks) draws in 24-bit colour on a
// dark background unless it says otherwise; none asks the real terminal.
const bool kColours = [] {
  // This initializer runs before main, so the hooks are set before the first test starts, and the
  // forked children inherit them. A test that needs another profile or background overrides them
  // for its own scope.
  hooks::Profile = [] { return ColorProfile::TrueColor; };
  hooks::TerminalBackground = [] { return Background::Dark; };
  return true;
}();

TEST(Styles, PlainOffTerminalAnsiOnIt) {
  {
    // The inner braces end this override before the terminal case below begins.
    Override off(hooks::StdoutIsTerminal, [] { return false; });
    EXPECT_EQ(Command.Render("qvl"), "qvl");
    EXPECT_EQ(Hint("Run", "qvl install"), "Run qvl install");
  }
  Override on(hooks::StdoutIsTerminal, [] { return true; });
  const std::string s = Command.Render("qvl");
  // Bold and the foreground share one escape sequence, with bold's 1 first. The colour's own
  // numbers are left open here, so a change of palette does not break this test.
  EXPECT_EQ(s.rfind("\x1b[1;38;2;", 0), 0u) << s;
  EXPECT_NE(s.find("qvl\x1b[0m"), std::string::npos);
  EXPECT_EQ(DisplayWidth(s), 3);
}

TEST(Colours, ProfileFromTheEnvironment) {
  // Precedence is what these rows fix. NO_COLOR beats a truecolor COLORTERM, and COLORTERM lifts a
  // plain "screen" to 24-bit. The same xterm-256color gives 256 colours or 24-bit depending on the
  // terminal program, and an empty TERM still gets 16.
  const struct {
    const char *noColor, *term, *colorTerm, *program;
    ColorProfile want;
  } cases[] = {
      {"1", "xterm-256color", "truecolor", "", ColorProfile::None},
      {"", "dumb", "", "", ColorProfile::None},
      {"", "xterm-256color", "truecolor", "", ColorProfile::TrueColor},
      {"", "screen", "24bit", "", ColorProfile::TrueColor},
      {"", "xterm-kitty", "", "", ColorProfile::TrueColor},
      {"", "xterm-256color", "", "Apple_Terminal", ColorProfile::ANSI256},
      {"", "xterm-256color", "", "iTerm.app", ColorProfile::TrueColor},
      {"", "tmux-256color", "", "", ColorProfile::ANSI256},
      {"", "xterm", "", "", ColorProfile::ANSI16},
      {"", "linux", "", "", ColorProfile::ANSI16},
      {"", "", "", "", ColorProfile::ANSI16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProfileFromEnv(c.noColor, c.term, c.colorTerm, c.program), c.want) << c.term << " " << c.colorTerm;
}

TEST(Colours, BackgroundFromColorFGBGAndTheTerminalsAnswer) {
  // The last field is the background, so "0;default;15" is read as 15. The split is not a plain
  // threshold: 7 is light while 8 is dark. A value without a semicolon, a word, or a number above
  // 15 gives Unknown.
  const struct {
    const char* v;
    Background want;
  } fgbg[] = {{"15;0", Background::Dark},  {"0;15", Background::Light}, {"0;7", Background::Light},
              {"7;8", Background::Dark},   {"0;default;15", Background::Light}, {"15;4", Background::Dark},
              {"0;11", Background::Light}, {"", Background::Unknown},  {"15", Background::Unknown},
              {"0;x", Background::Unknown}, {"0;16", Background::Unknown}};
  for (const auto& c : fgbg) EXPECT_EQ(BackgroundFromColorFGBG(c.v), c.want) << c.v;
  // The replies end either in ESC backslash or in BEL, and both must be accepted. Text after the
  // colour is the answer to a second query and must not disturb the reading. A channel that is not
  // hexadecimal makes the whole reply Unknown.
  const struct {
    const char* reply;
    Background want;
  } osc[] = {{"\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;c", Background::Light},
             {"\x1b]11;rgb:1e1e/1e1e/1e1e\x07\x1b[?1;2c", Background::Dark},
             {"\x1b]11;rgb:fd/f6/e3\x07", Background::Light},  // two hex digits a channel
             {"\x1b[?1;2c", Background::Unknown},               // answers only the sentinel
             {"\x1b]11;rgb:zz/00/00\x07", Background::Unknown}};
  for (const auto& c : osc) EXPECT_EQ(BackgroundFromOSC11(c.reply), c.want) << c.reply;
}

TEST(Colours, DegradeToWhatTheTerminalShows) {
  // The palette's green on each profile: 24-bit as is, the nearest of the
  // 256, and green of the terminal's own 16 (bright on the dark side).
  EXPECT_EQ(ColorCode("#1E8A4C", 38, ColorProfile::TrueColor), "38;2;30;138;76");
  // #1E8A4C is 30,138,76. In the 6x6x6 cube the closest levels are 0, 135 and 95, at steps 0, 2
  // and 1, so the index is 16 + 0*36 + 2*6 + 1 = 29.
  EXPECT_EQ(ColorCode("#1E8A4C", 38, ColorProfile::ANSI256), "38;5;29");
  EXPECT_EQ(ColorCode("#1E8A4C", 38, ColorProfile::ANSI16), "32");
  EXPECT_EQ(ColorCode("#7BD88F", 38, ColorProfile::ANSI16), "92");
  // An almost grey colour lands on the grey ramp instead of the cube: 254 is step 22 from 232, a
  // level of 8 + 22*10 = 228.
  EXPECT_EQ(ColorCode("#E5E9F0", 38, ColorProfile::ANSI256), "38;5;254");
  EXPECT_EQ(ColorCode("#E5E9F0", 38, ColorProfile::ANSI16), "97");
  EXPECT_EQ(ColorCode("#111827", 38, ColorProfile::ANSI16), "30");
  EXPECT_EQ(ColorCode("#5B6472", 38, ColorProfile::ANSI16), "90");
  EXPECT_EQ(ColorCode("#C4314B", 38, ColorProfile::ANSI16), "31");
  EXPECT_EQ(ColorCode("#FF6B85", 38, ColorProfile::ANSI16), "91");
  EXPECT_EQ(ColorCode("#B26B00", 38, ColorProfile::ANSI16), "33");
  // With base 48 the 16-colour codes are the background ones, ten above the foreground: red 31
  // becomes 41 and bright white 97 becomes 107.
  EXPECT_EQ(ColorCode("#D7263D", 48, ColorProfile::ANSI16), "41");
  EXPECT_EQ(ColorCode("#FFFFFF", 48, ColorProfile::ANSI16), "107");
  EXPECT_EQ(ColorCode("#1E8A4C", 38, ColorProfile::None), "");
  // A colour name is not "#RRGGBB", so it yields no code even where 24-bit colour is available.
  EXPECT_EQ(ColorCode("green", 38, ColorProfile::TrueColor), "");

  Override on(hooks::StdoutIsTerminal, [] { return true; });
  {
    // No colour at all: bold stays.
    Override none(hooks::Profile, [] { return ColorProfile::None; });
    EXPECT_EQ(StyleTitle.Render("x"), "\x1b[1mx\x1b[0m");
    // With neither bold nor a colour left there is no escape at all, not even the closing reset.
    EXPECT_EQ(StyleMuted.Render("x"), "x");
  }
  {
    // Light background: dark text. Unknown background: body text in the
    // terminal's own colour, the rest in the light colours, which read on
    // black as well.
    Override light(hooks::TerminalBackground, [] { return Background::Light; });
    EXPECT_EQ(StyleText.Render("x"), "\x1b[38;2;17;24;39mx\x1b[0m");
    // This override lies on top of the light one, and the later one wins. ColorText has an empty
    // value for an unknown background, so body text loses its colour, while ColorMuted has none of
    // its own and falls back to its light value, 91,100,114.
    Override unknown(hooks::TerminalBackground, [] { return Background::Unknown; });
    EXPECT_EQ(StyleText.Render("x"), "x");
    EXPECT_EQ(StyleTitle.Render("x"), "\x1b[1mx\x1b[0m");
    EXPECT_EQ(StyleMuted.Render("x"), "\x1b[38;2;91;100;114mx\x1b[0m");
    EXPECT_TRUE(Logo()[0].starts_with("\x1b[38;2;30;138;76m")) << Logo()[0];
  }
  // A styled piece inside another: the outer style starts again after it.
  const std::string inner = StyleAccent.Render("qvl");
  // The inner piece ends in a reset, which would also switch off the outer style. Render therefore
  // repeats the outer opening sequence after it, otherwise " now" would appear in the terminal's
  // plain colour.
  EXPECT_EQ(StyleMuted.Render("run " + inner + " now"),
            "\x1b[38;2;154;163;178mrun " + inner + "\x1b[38;2;154;163;178m now\x1b[0m");
}

TEST(Words, Until) {
  using namespace std::chrono;
  const Time now = Time::Unix(1700000000);
  // The units round differently. Minutes are the whole minutes plus one, so 30 s gives 0 + 1 = 1
  // and 59 min gives 60. Hours are cut off, so 3 h 59 min stays 3h. Exactly 48 h is still told in
  // hours; beyond that days round to the nearest, 59/24 = 2.46 giving 2 and 60/24 = 2.5 giving 3.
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
    // The field runs from after the leading blank to the next blank, so a blank inside the logo
    // would cut it short and fail the width check at the end of the test.
    const std::string field = row.substr(1, row.find(' ', 1) - 1);
    // Each of the three block characters takes three bytes in UTF-8, hence the step of 3.
    for (size_t i = 0; i < field.size(); i += 3) {
      const std::string ch = field.substr(i, 3);
      EXPECT_TRUE(ch == "▄" || ch == "▀" || ch == "█") << row;
    }
  }
  EXPECT_NE(b.find("   Quorvel\n"), std::string::npos);
  EXPECT_TRUE(b.ends_with("   tagline here"));
  // Both rows share the same prefix of blank, logo and three blanks. Taking the subtitle's 12
  // cells off the second row and adding the 7 of "Quorvel" must give the width of the first.
  EXPECT_EQ(DisplayWidth(b.substr(0, nl)), DisplayWidth(b.substr(nl + 1)) - DisplayWidth("tagline here") + 7);
}

TEST(Lists, AlignByDisplayWidth) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  // "Prüfung" is 8 bytes but 7 cells. "Baits" is padded by 2 to reach 7 cells and then gets the
  // two separating blanks; padding by bytes would put the values out of line.
  EXPECT_EQ(KV({{"Baits", "3"}, {"Prüfung", "ok"}}), "Baits    3\nPrüfung  ok");
  EXPECT_EQ(Cmd({{"qvl test", "watch it"}, {"qvl", "status"}}), "qvl test   watch it\nqvl        status");
  // Width 12 leaves 10 cells for text after the two-cell mark. "one two" is filled with 3 blanks
  // to 10, and "three four" fits exactly.
  EXPECT_EQ(Callout("one two three four", 12), "! one two   \n  three four");
}

TEST(Words, TierWordsBadgesAndDots) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  EXPECT_EQ(TierWord("warn"), "suspicious");
  // An unknown tier is treated differently by the two functions: the word falls back to "info",
  // while the badge below keeps the given name in upper case.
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
  // Leading blanks in a key count towards its width. "  from page" is 11 cells, so "Process" gets
  // 4 blanks of padding and 2 of separation.
  EXPECT_EQ(KV({{"Process", "a"}, {"  from page", "b"}}), "Process      a\n  from page  b");
  EXPECT_EQ(KV({}), "");
  const std::string bar = Bar(3, 10, 20);
  EXPECT_EQ(DisplayWidth(bar), 20);
  EXPECT_EQ(Bar(3, 0, 20), "");
  EXPECT_EQ(Bar(3, 10, 0), "");
  {
    Override on(hooks::StdoutIsTerminal, [] { return true; });
    const std::string b = Bar(3, 10, 20);
    // 3 of 10 over 20 cells is 3*20/10 = 6. Comparing the two positions proves the count is exact:
    // with a seventh filled cell, the run of six that touches the reset would begin one character
    // after the first bar character.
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
  // These characters are two cells wide. Three of them take 6 and the ellipsis 1, which fills the
  // 7 exactly.
  EXPECT_EQ(Truncate("日本語日本語", 7), "日本語…");

  using namespace std::chrono;
  const Time now = Time::Unix(1700000000);
  // Ago cuts off instead of rounding: 59 min 59 s is 59m and 71 h is 2d. It changes to days at
  // exactly 48 h, where Until still says hours. A time in the future counts as "just now".
  const struct {
    nanoseconds ago;
    const char* words;
  } cases[] = {{59s, "just now"}, {-5min, "just now"}, {59min + 59s, "59m ago"}, {47h + 59min, "47h ago"},
               {48h, "2d ago"},   {71h, "2d ago"}};
  for (const auto& c : cases) EXPECT_EQ(Ago(now.Add(-c.ago), now), c.words) << c.words;
  // A default-constructed Time stands for an event that has not happened.
  EXPECT_EQ(Ago(Time(), now), "never");
}

TEST(Logo, GradientRunsAcrossTheColumns) {
  Override on(hooks::StdoutIsTerminal, [] { return true; });
  const auto rows = Logo();
  ASSERT_EQ(rows.size(), 2u);
  // Dark background: the first column starts the gradient, the last ends it.
  EXPECT_TRUE(rows[0].starts_with("\x1b[38;2;155;240;170m")) << rows[0];
  EXPECT_NE(rows[1].find("\x1b[38;2;63;184;175m"), std::string::npos) << rows[1];
  // The gradient is linear over 11 columns, so column 4, counted from 0, lies 4/10 of the way. Red
  // goes from 155 to 63: 155 - 92*0.4 = 118.2, giving 118. Green goes from 240 to 184: 240 -
  // 56*0.4 = 217.6, giving 218.
  EXPECT_NE(rows[0].find("\x1b[38;2;118;218;172m"), std::string::npos) << rows[0];  // #76DAAC, column 4
  for (const auto& r : rows) EXPECT_EQ(DisplayWidth(r), 11);
  const std::string b = Banner("x");
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 1);
}

TEST(Blocks, BoxesWrapAndJoin) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  BoxStyle box = StyleBox;
  box.width = 12;
  // Of the 12 columns the border takes 2 and the padding 4, which leaves 6 for text. "one two"
  // needs 7, so each word gets its own line.
  EXPECT_EQ(box.Render("one two three"), "╭──────────╮\n│  one     │\n│  two     │\n│  three   │\n╰──────────╯");
  box.padY = 1;
  EXPECT_EQ(box.Render("one"), "╭──────────╮\n│          │\n│  one     │\n│          │\n╰──────────╯");
  // A key's long value wraps under itself, not under the key.
  EXPECT_EQ(KV({{"Baits", "3 planted and 2 more waiting"}, {"VirOzurav", "on"}}, 24),
            "Baits      3 planted and\n           2 more\n           waiting\nVirOzurav  on");
  EXPECT_EQ(KV({{"Baits", "3 planted"}}, 0), "Baits  3 planted");
  // The left block is two cells wide, so "a" gets one blank of padding and one of gap before "x".
  EXPECT_EQ(JoinHorizontal({"a\nbb\nc", "x"}, 1), "a  x\nbb \nc  ");
  // The last argument is the whole line with the padding included: 6 - 2 leaves 4 cells for text,
  // and the short line is filled up to 6.
  EXPECT_EQ(WrapBlock("aaaa bb", 2, 6), "  aaaa\n  bb  ");
  EXPECT_EQ(WrapLines("abcdefgh", 3), (std::vector<std::string>{"abc", "def", "gh"}));
  {
    // A style broken over lines is closed and opened again on each, so a
    // frame around them keeps its own colour and the text keeps its own.
    Override on(hooks::StdoutIsTerminal, [] { return true; });
    const auto lines = WrapLines("a " + StyleBad.Render("bb cc") + " d", 4);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a \x1b[38;2;255;107;133mbb\x1b[0m");
    EXPECT_EQ(lines[1], "\x1b[38;2;255;107;133mcc\x1b[0m d");
  }
}

TEST(RunSteps, SoftFailuresPassHardOnesStop) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  int ran = 0;
  // The steps name qvl::Fail in full because inside qvl::ui the plain name finds the function that
  // prints an error and returns nothing.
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
  // Three runs mean that the soft failure was passed and that the hard one kept the fourth step
  // from starting.
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(out, "Setting up\n✓ First fine\n! Soft: meh\n✗ Hard: broken\n");
}

}  // namespace
}  // namespace qvl::ui

// ---- The terminal loop, on a real pseudo-terminal ---------------------------------

namespace qvl::ui {
namespace {

TEST(Keys, NamedAsTheTerminalSendsThem) {
  // The lone escape comes last because followed by more bytes it could be the start of a sequence
  // such as the arrow key's. "ä" is two bytes but must come out as one key.
  EXPECT_EQ(ParseKeys("q\x03\x1b[A\x1b[Z\r \x7f\tä\x1b"),
            (std::vector<std::string>{"q", "ctrl+c", "up", "shift+tab", "enter", "space", "backspace", "tab", "ä",
                                      "esc"}));
}

// Runs `child` in a process whose terminal is a new pseudo-terminal; hands
// the master side to `parent` and returns the child's wait status.
int OnPty(const std::function<int()>& child, const std::function<void(int master, pid_t pid)>& parent) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 90;
  ws.ws_row = 30;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  // The child leaves through _exit so that it does not return into the test runner or flush output
  // buffers copied from the parent.
  if (pid == 0) _exit(child());
  // The parent's part runs before the wait because the child depends on the keys it sends. The
  // master stays open until the child has ended, since closing it hangs up the child's terminal.
  parent(master, pid);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return status;
}

// Reads from the master until `want` shows (or the child's side closes).
std::string ReadUntil(int master, std::string_view want, std::string& all) {
  char buf[512];
  // The search covers all output gathered so far, so text split over two reads is still found, and
  // text that has already appeared returns at once without reading.
  while (all.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    // The 10 seconds limit one silence, not the whole wait; each arriving piece starts them anew.
    // On a timeout the caller gets what came so far, and its own checks then fail with that text.
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    // On Linux, reading the master fails with an error instead of an end of file once the child's
    // side is closed, so both end the loop.
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

int TickingProgram() {
  int ticks = 0;
  std::string keys;
  // The count shown stops at 3 while the timers go on, so the text the parent waits for stays on
  // screen however long the parent takes.
  Program p({}, [&] { return fmt::format("ticks={} keys={}\n", ticks > 2 ? 3 : ticks, keys); });
  auto st = p.Run([](Program& p) { p.After(std::chrono::milliseconds(5), 1); },
                  [&](Program& p, const Msg& m) {
                    if (m.kind == Msg::Kind::Timer) {
                      ++ticks;
                      // Each timer message sets the next timer, which keeps the ticks coming until
                      // the program quits.
                      p.After(std::chrono::milliseconds(5), 1);
                    }
                    // "q" is handled first and so is not added to the keys shown.
                    if (m.IsKey("q")) p.Quit();
                    else if (m.kind == Msg::Kind::Key) keys += m.key;
                  });
  termios t{};
  // Read after Run has returned, so the line reports the mode the terminal was left in. Canonical
  // mode on means that line input works again.
  tcgetattr(0, &t);
  // Written straight to descriptor 1, because the child ends through _exit, which does not flush
  // stdio buffers.
  const std::string end = fmt::format("\nend ok={} canon={}\n", st.has_value(), (t.c_lflag & ICANON) != 0);
  (void)!write(1, end.data(), end.size());
  return 0;
}

TEST(Program, RedrawsOnTimersReadsKeysAndPutsTheTerminalBack) {
  std::string all;
  // Each key is sent after the previous state has been seen on screen, so the test does not depend
  // on how fast the child starts.
  const int status = OnPty(TickingProgram, [&](int master, pid_t) {
    ReadUntil(master, "ticks=3", all);
    (void)!write(master, "ab", 2);
    ReadUntil(master, "keys=ab", all);
    (void)!write(master, "q", 1);
    ReadUntil(master, "canon=", all);
    ReadUntil(master, "\n", all);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(all.find("keys=ab"), std::string::npos) << all;
  EXPECT_NE(all.find("end ok=true canon=true"), std::string::npos) << all;
  EXPECT_NE(all.find("\x1b[?25l"), std::string::npos);  // cursor hidden while it ran
  EXPECT_NE(all.find("\x1b[?25h"), std::string::npos);  // and shown again
  EXPECT_NE(all.find("\x1b[1A"), std::string::npos);    // redrawn in place
}

TEST(Program, ASignalPutsTheTerminalBackBeforeTheProcessEnds) {
  std::string all;
  termios after{};
  const int status = OnPty(
      [] {
        Program p({.altScreen = true}, [] { return std::string("waiting\n"); });
        (void)p.Run(nullptr, [](Program&, const Msg&) {});
        // Reached if Run returns. The test expects death by the signal instead, so an exit status
        // of 3 would show that the signal had been swallowed.
        return 3;
      },
      [&](int master, pid_t pid) {
        ReadUntil(master, "waiting", all);
        // The signal is sent once the view is visible, when the program already holds the
        // terminal.
        kill(pid, SIGTERM);
        ReadUntil(master, "\x1b[?1049l", all);
        // Leaving the alternate screen is seen as output, while the restored mode is not, so the
        // child gets a moment to finish. The settings are read through the master, which OnPty
        // still holds open.
        usleep(50000);
        tcgetattr(master, &after);
      });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_NE(all.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(all.find("\x1b[?1049l"), std::string::npos) << all;
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST(Program, RefusesWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is no terminal, so Run must return an error without entering its loop.
  Program p({.in = fds[0], .out = fds[1]}, [] { return std::string(); });
  auto st = p.Run(nullptr, [](Program&, const Msg&) {});
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("no usable terminal")) << st.error().Text();
}

}  // namespace
}  // namespace qvl::ui

namespace qvl::ui {
namespace {

using detail::stepRow;
using detail::stepState;
using namespace std::chrono_literals;

TEST(StepPanel, MarksCountsTimesAndLongDetails) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  Override cols(hooks::TerminalColumns, [] { return 40; });
  std::vector<stepRow> rows = {{"Copy", stepState::done, "", 1600ms},
                               {"Soft one", stepState::softFailure, "meh", 0ms},
                               {"Wait", stepState::done, "ok", 1500ms},
                               {"Later", stepState::pending, "never shown", 0ms}};
  std::string s = detail::renderSteps("Setting up", rows, "*", 0ns, false);
  // Three of the four rows count: two done and the soft failure. Names are padded to the 8 cells
  // of "Soft one" plus 3 blanks. A finished row without a detail shows its time instead, and a
  // pending row hides its detail.
  EXPECT_EQ(s, " Setting up\n " + Bar(3, 4, 32) +
                   "  3/4\n\n ✓ Copy       1.6s\n ! Soft one   meh\n ✓ Wait       ok\n · Later   \n");
  s = detail::renderSteps("T", rows, "*", 2500ms, false);
  // With an elapsed time and no failure, the count gives way to the total time.
  EXPECT_NE(s.find("  done in 2.5s\n"), std::string::npos) << s;
  rows[2] = {"Wait", stepState::failure, std::string(60, 'e'), 0ms};
  s = detail::renderSteps("T", rows, "*", 2500ms, true);
  // The hard failure is not counted, which leaves "Copy" and the soft failure: 2 of 4.
  EXPECT_NE(s.find("  2/4\n"), std::string::npos) << s;
  // A detail too long for its row moves below the name, indented by 5. With 40 columns each line
  // holds 33 cells, so 60 characters split into 33 and 27.
  EXPECT_NE(s.find(" ✗ Wait    \n     " + std::string(33, 'e') + "\n     " + std::string(27, 'e')), std::string::npos) << s;
  Override wide(hooks::TerminalColumns, [] { return 100; });
  const auto lines = Split(detail::renderSteps("T", {{"a", stepState::done, "", 0ms}}, "*", 0ns, false), "\n");
  // On a wide terminal the bar stops growing at 60 cells. The rest is the left margin, two blanks
  // and "1/1".
  EXPECT_EQ(DisplayWidth(lines[1]), 1 + 60 + 2 + 3) << lines[1];
}

// With a gate, the second step runs until a byte arrives on it (at most 10 s).
int StepsOnTerminal(int gate = -1) {
  // Static, so the steps can use them without capturing. Each forked child works on its own copy,
  // which starts out false because the parent does not run these steps.
  static std::atomic<bool> second_done{false}, third_ran{false};
  std::vector<Step> steps = {
      {"First", []() -> Result<std::string> { return std::string("fine"); }},
      {"Second", [gate]() -> Result<std::string> {
         if (gate >= 0) {
           pollfd p{gate, POLLIN, 0};
           char c;
           if (poll(&p, 1, 10000) == 1) (void)!read(gate, &c, 1);
         }
         second_done = true;
         return qvl::Fail("meh");
       }, true},
      {"Third", []() -> Result<std::string> {
         third_ran = true;
         return std::string();
       }},
  };
  auto st = RunSteps("Setting up", steps);
  // The outcome and the two flags go into one line, so the parent can tell from the text which
  // steps ran.
  const std::string end = "\nresult=" + (st ? std::string("none") : st.error().Text()) +
                          (second_done ? " second-done" : "") + (third_ran ? " third-ran" : "") + "\n";
  (void)!write(1, end.data(), end.size());
  fflush(stdout);
  _exit(0);
}

TEST(StepPanel, LiveOnATerminal) {
  std::string all;
  int status = OnPty([] { return StepsOnTerminal(); }, [&](int master, pid_t) { ReadUntil(master, "result=none\n", all); });
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // The output holds every frame drawn, one after another; the last title marks the final one.
  const auto last = all.rfind("Setting up");
  ASSERT_NE(last, std::string::npos) << all;
  const std::string frame = all.substr(last);
  EXPECT_NE(frame.find("done in "), std::string::npos) << frame;
  // The first and third steps end in a tick and the soft failure between them in "!". If the third
  // tick were missing, the search from the end would find the first one again and the order check
  // would fail.
  const auto first = frame.find("✓"), soft = frame.find("!"), third = frame.rfind("✓");
  EXPECT_TRUE(first < soft && soft < third && third != std::string::npos) << frame;

  // ctrl+c while a step runs: the step finishes (the row says so), no later
  // step starts, and the run ends "cancelled"; q does nothing.
  // The second step ends only once the panel has taken the ctrl+c.
  all.clear();
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  status = OnPty([&] { return StepsOnTerminal(gate[0]); }, [&](int master, pid_t) {
    ReadUntil(master, "fine", all);  // the first step is done: the second runs
    (void)!write(master, "q", 1);
    // The pause lets the panel handle "q" by itself before ctrl+c arrives.
    usleep(100000);
    (void)!write(master, "\x03", 1);
    ReadUntil(master, "finishing this step, then stopping", all);
    (void)!write(gate[1], "x", 1);
    ReadUntil(master, "result=", all);
    ReadUntil(master, "\n", all);
  });
  close(gate[0]);
  close(gate[1]);
  EXPECT_NE(all.find("finishing this step, then stopping"), std::string::npos) << all;
  EXPECT_NE(all.find("result=cancelled second-done"), std::string::npos) << all;
  EXPECT_EQ(all.find("third-ran"), std::string::npos) << all;
  EXPECT_NE(all.find("\x1b[?25h"), std::string::npos);
}

// ---- The form theme ------------------------------------------------------------

TEST(FormTheme, FocusedAndBlurredLooks) {
  // The colours expected further down are those of the dark background set at the top of the
  // tests.
  const FormTheme t = Theme();
  // The bar and its invisible twin take the same columns.
  EXPECT_EQ(t.Focused.Frame.Text, "┃ ");
  EXPECT_EQ(t.Blurred.Frame.Text, "  ");
  EXPECT_EQ(t.Focused.SelectSelector.Text, "› ");
  EXPECT_EQ(t.Blurred.SelectSelector.Text, "  ");
  EXPECT_EQ(t.Blurred.MultiSelectSelector.Text, "  ");
  EXPECT_EQ(t.Blurred.NextIndicator.Text, "");
  EXPECT_EQ(t.Focused.NextIndicator.Text, " →");
  EXPECT_EQ(t.Focused.PrevIndicator.Text, "← ");
  EXPECT_EQ(t.Focused.ErrorIndicator.Text, " *");
  EXPECT_EQ(t.Focused.SelectedPrefix.Text, "✓ ");
  EXPECT_EQ(t.Focused.UnselectedPrefix.Text, "· ");
  // The rest is copied: a blurred field's options and buttons look alike.
  Override on(hooks::StdoutIsTerminal, [] { return true; });
  EXPECT_EQ(t.Blurred.Option.Render("x"), t.Focused.Option.Render("x"));
  EXPECT_EQ(t.Blurred.ErrorIndicator.Render(), StyleBad.Render(" *"));
  EXPECT_EQ(t.Focused.Title.Render("x"), StyleTitle.Render("x"));
  EXPECT_EQ(t.Blurred.Title.Render("x"), StyleMuted.Render("x"));
  // The focused button is ColorOnOK's dark value, 11,31,18, on ColorOK's 123,216,143; the other
  // button is the muted text on ColorTrack's 42,48,59.
  EXPECT_EQ(t.Focused.FocusedButton.Render(" Yes "), "\x1b[1;38;2;11;31;18;48;2;123;216;143m Yes \x1b[0m");
  EXPECT_EQ(t.Focused.BlurredButton.Render(" No "), "\x1b[38;2;154;163;178;48;2;42;48;59m No \x1b[0m");
}

// A form of four questions on a terminal; the child prints what was chosen.
int FourQuestions() {
  std::string name, pick;
  // "b" starts out ticked, so ticking "a" later must add to the choice. The expected "a,b" follows
  // the order of the options, not that of the ticking.
  std::vector<std::string> many{"b"};
  bool go = true;
  Field in = Field::Input("Name", &name);
  // Refusing an empty value keeps the form on this field, so the first Enter brings up the error
  // and the second, after "al", moves on.
  in.Check = [](const std::string& s) -> Status {
    if (s.empty()) return qvl::Fail("required");
    return Ok();
  };
  Form f{.Groups = {{.Fields = {in, Field::Select("Pick", &pick, {{"one", "1"}, {"two", "2"}})}},
                    {.Fields = {Field::MultiSelect("Many", &many, {{"a", "a"}, {"b", "b"}}),
                                Field::Confirm("Go?", &go, "Go", "Stop")}}}};
  auto st = f.Run();
  const std::string end = fmt::format("\nresult ok={} name={} pick={} many={} go={}\n", st.has_value(), name, pick,
                                      JoinStrings(many, ","), go);
  (void)!write(1, end.data(), end.size());
  return 0;
}

TEST(FormTheme, DrawsTheFormAsTheThemeSays) {
  std::string all;
  size_t mark = 0;
  const int status = OnPty(FourQuestions, [&](int master, pid_t) {
    ReadUntil(master, "Name", all);
    (void)!write(master, "\r", 1);  // refused: empty
    ReadUntil(master, "required", all);
    // Output after this point is kept apart, so the later checks on the blurred name and the
    // select's cursor do not match frames drawn before the refusal.
    mark = all.size();
    (void)!write(master, "al", 2);
    ReadUntil(master, "al", all);
    (void)!write(master, "\r", 1);
    ReadUntil(master, "› ", all);
    (void)!write(master, "\x1b[B\r", 4);
    ReadUntil(master, "Many", all);
    (void)!write(master, " \r", 2);  // tick "a"
    ReadUntil(master, "choose", all);
    (void)!write(master, "\x1b[C\r", 4);
    ReadUntil(master, "result", all);
    ReadUntil(master, "go=", all);
    ReadUntil(master, "\n", all);
  });
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(all.find("result ok=true name=al pick=2 many=a,b go=false"), std::string::npos) << all;
  auto has = [&](const std::string& part) { return all.find(part) != std::string::npos; };
  // The expected pieces are rendered in this process, whose own output need not be a terminal. The
  // override makes Render add the same colours the child used.
  Override on(hooks::StdoutIsTerminal, [] { return true; });
  const FormTheme t = Theme();
  // A refused value: the mark after the title and the message in the bad colour.
  EXPECT_TRUE(has(StyleTitle.Render("Name") + StyleBad.Render(" *"))) << all;
  EXPECT_TRUE(has(StyleOK.Render("┃ ") + StyleBad.Render("required"))) << all;
  // Past the name: its frame is blank, its title muted; the select's cursor.
  const std::string later = all.substr(mark);
  EXPECT_NE(later.find("\x1b[J  " + StyleMuted.Render("Name")), std::string::npos) << later;
  EXPECT_NE(later.find(StyleOK.Bold().Render("› ") + StyleText.Render("one")), std::string::npos) << later;
  // The multiple choice: ticked and unticked options.
  EXPECT_TRUE(has(t.Focused.SelectedPrefix.Render() + StyleText.Render("b"))) << all;
  EXPECT_TRUE(has(t.Focused.UnselectedPrefix.Render() + StyleMuted.Render("a"))) << all;
  // Buttons padded two columns, one column apart; the key help.
  EXPECT_TRUE(has(t.Focused.FocusedButton.Render("  Go  ") + " " + t.Focused.BlurredButton.Render("  Stop  "))) << all;
  EXPECT_TRUE(has(StyleMuted.Render("←/→") + " " + StyleDim.Render("choose"))) << all;
  // The last frame keeps the answers but no help.
  const std::string last = all.substr(all.rfind("\x1b[J"));
  EXPECT_EQ(last.find("quit"), std::string::npos) << last;
  EXPECT_NE(last.find("Stop"), std::string::npos) << last;
}

TEST(FormTheme, QuestionsNeedATerminalToBeAnswered) {
  // No terminal for the keys: no answer, which every caller takes as "no".
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(0);
  // Replaces standard input with the pipe for both questions. It is put back before the checks, so
  // a failing one cannot leave later tests reading from the pipe.
  dup2(fds[0], 0);
  const auto a = Confirm({.Title = "Uninstall Quorvel?"});
  const auto many = FormChooseMany("Which?", "", {"a"}, {true});
  dup2(saved, 0);
  for (int fd : {saved, fds[0], fds[1]}) close(fd);
  EXPECT_FALSE(a.has_value());
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().Text().starts_with("no usable terminal")) << many.error().Text();
}

// SIGINT without the live panel (output not a terminal): the same.
TEST(RunSteps, InterruptFinishesTheStepThenStops) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  bool second = false;
  std::vector<Step> steps = {
      {"First", []() -> Result<std::string> {
         // The signal hits the test process itself, which survives because RunSteps has its own
         // handling in place while the steps run.
         raise(SIGINT);
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         return std::string("finished anyway");
       }},
      {"Second", [&]() -> Result<std::string> {
         second = true;
         return std::string();
       }},
  };
  testing::internal::CaptureStdout();
  auto st = RunSteps("Removing", steps);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cancelled");
  EXPECT_EQ(printed, "Removing\n✓ First finished anyway\n");
  EXPECT_FALSE(second);
  // A step that can be stopped is stopped, and only the run says why.
  std::atomic<bool> asked{false};
  steps = {{"Downloading", [&]() -> Result<std::string> {
              raise(SIGINT);
              // The loop gives up after 500 * 10 ms = 5 s, so a Stop that is not called ends in a
              // wrong result instead of a hang.
              for (int i = 0; i < 500 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (asked) return qvl::Fail("context canceled");
              return std::string("done");
            },
            false, [&] { asked = true; }},
           {"Second", [&]() -> Result<std::string> {
              second = true;
              return std::string();
            }}};
  testing::internal::CaptureStdout();
  st = RunSteps("Updating", steps);
  // The step's own error text is replaced by "stopped". That the step ran at all shows that the
  // interrupt from the first run was not carried over into this one.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Updating\n✗ Downloading: stopped\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cancelled");
  EXPECT_FALSE(second);
  // The program's own handling of SIGINT is back afterwards.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace qvl::ui
