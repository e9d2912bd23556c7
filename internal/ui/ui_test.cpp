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
#include "ui/internal.h"
#include "ui/term.h"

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
  EXPECT_EQ(out, "Setting up\n✓ First fine\n! Soft: meh\n✗ Hard: broken\n");
}

}  // namespace
}  // namespace qvl::ui

// ---- The terminal loop, on a real pseudo-terminal ---------------------------------

namespace qvl::ui {
namespace {

TEST(Keys, NamedAsTheTerminalSendsThem) {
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
  if (pid == 0) _exit(child());
  parent(master, pid);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return status;
}

// Reads from the master until `want` shows (or the child's side closes).
std::string ReadUntil(int master, std::string_view want, std::string& all) {
  char buf[512];
  while (all.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

int TickingProgram() {
  int ticks = 0;
  std::string keys;
  Program p({}, [&] { return fmt::format("ticks={} keys={}\n", ticks > 2 ? 3 : ticks, keys); });
  auto st = p.Run([](Program& p) { p.After(std::chrono::milliseconds(5), 1); },
                  [&](Program& p, const Msg& m) {
                    if (m.kind == Msg::Kind::Timer) {
                      ++ticks;
                      p.After(std::chrono::milliseconds(5), 1);
                    }
                    if (m.IsKey("q")) p.Quit();
                    else if (m.kind == Msg::Kind::Key) keys += m.key;
                  });
  termios t{};
  tcgetattr(0, &t);
  const std::string end = fmt::format("\nend ok={} canon={}\n", st.has_value(), (t.c_lflag & ICANON) != 0);
  (void)!write(1, end.data(), end.size());
  return 0;
}

TEST(Program, RedrawsOnTimersReadsKeysAndPutsTheTerminalBack) {
  std::string all;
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
        return 3;
      },
      [&](int master, pid_t pid) {
        ReadUntil(master, "waiting", all);
        kill(pid, SIGTERM);
        ReadUntil(master, "\x1b[?1049l", all);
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
  EXPECT_EQ(s, " Setting up\n " + Bar(3, 4, 32) +
                   "  3/4\n\n ✓ Copy       1.6s\n ! Soft one   meh\n ✓ Wait       ok\n · Later   \n");
  s = detail::renderSteps("T", rows, "*", 2500ms, false);
  EXPECT_NE(s.find("  done in 2.5s\n"), std::string::npos) << s;
  rows[2] = {"Wait", stepState::failure, std::string(60, 'e'), 0ms};
  s = detail::renderSteps("T", rows, "*", 2500ms, true);
  EXPECT_NE(s.find("  2/4\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" ✗ Wait    \n     " + std::string(33, 'e') + "\n     " + std::string(27, 'e')), std::string::npos) << s;
  Override wide(hooks::TerminalColumns, [] { return 100; });
  const auto lines = Split(detail::renderSteps("T", {{"a", stepState::done, "", 0ms}}, "*", 0ns, false), "\n");
  EXPECT_EQ(DisplayWidth(lines[1]), 1 + 60 + 2 + 3) << lines[1];
}

// With a gate, the second step runs until a byte arrives on it (at most 10 s).
int StepsOnTerminal(int gate = -1) {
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
  const auto last = all.rfind("Setting up");
  ASSERT_NE(last, std::string::npos) << all;
  const std::string frame = all.substr(last);
  EXPECT_NE(frame.find("done in "), std::string::npos) << frame;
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

// SIGINT without the live panel (output not a terminal): the same.
TEST(RunSteps, InterruptFinishesTheStepThenStops) {
  Override off(hooks::StdoutIsTerminal, [] { return false; });
  bool second = false;
  std::vector<Step> steps = {
      {"First", []() -> Result<std::string> {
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
