/*
 * Checks the screens as plain text, by exact wording and by width in cells. Plain turns terminal
 * output off and fixes the number of columns, and FakeClock holds the time still, so ages and
 * headlines come out the same on each run. Caught and Installed build small records that a test
 * alters and renders again. The last test goes through RunDashboard itself, with standard input
 * and output redirected.
 */
#include "tui/tui.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"
#include "ui/ui.h"

namespace qvl::tui {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;

// Plain text at a chosen width.
struct Plain {
  // The overrides last as long as the object, so it has to be alive while a screen is rendered.
  explicit Plain(int cols) : w(ui::hooks::TerminalColumns, [cols] { return cols; }) {}
  Override<decltype(ui::hooks::StdoutIsTerminal)> tty{ui::hooks::StdoutIsTerminal, [] { return false; }};
  Override<decltype(ui::hooks::TerminalColumns)> w;
};

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// An open, critical alert without baits, tags or actions, so its table row has no second line
// until a test adds something. Its default id shortens to ab12.
alerts::Alert Caught(std::string exe, std::string id = "20261215-053117-ab12") {
  alerts::Alert a;
  a.ID = std::move(id);
  a.Time = Time::Unix(1765776677);
  a.Tier = "critical";
  a.Title = "Something read your wallet";
  a.Status = "open";
  a.Process = alerts::Process{};
  a.Process->PID = 42;
  a.Process->Image = "/tmp/" + exe;
  return a;
}

TEST(AlertTable, ColumnsTagsAndAnswers) {
  Plain p(100);
  // An empty list is the header alone, without a line break.
  const std::string head = AlertTable({}, 100);
  // With no names to measure, the program column keeps its minimum of 8, which leaves 100 - 8 - 38
  // = 54 cells for the next one.
  EXPECT_EQ(head, "  WHEN          SEVERITY      PROGRAM   " + std::string("WHAT IT READ") + std::string(54 - 12, ' ') +
                      "  ID");

  auto a = Caught(std::string(30, 'x'));
  a.Baits = {{"b1", "Wallet", "/w", "read", {}}, {"b2", "Keys", "/k", "read", {}}, {"b3", "C", "/c", "read", {}}};
  a.Test = true;
  a.Learning = true;
  // One swept entry is short of the two that make a sweep, and the kill below failed, so neither
  // may show up among the tags.
  a.Verdict.Swept = {"one"};
  a.Actions = {{"freeze", true, "", {}}, {"kill", false, "", {}}};
  // This one has two swept entries and no note. Its copy below gets a note and nothing swept, so
  // there the second line is the answer alone.
  auto b = Caught("short", "20261215-053117-cd34");
  b.Status = "resolved";
  b.Verdict.Swept = {"one", "two"};
  auto c = b;
  c.Note = "it was me";
  c.Verdict.Swept.clear();
  const auto d = Caught("open");
  const std::string t = AlertTable({a, b, c, d}, 80);
  const auto lines = Split(t, "\n");
  // The header, two lines for each of the first three alerts and one for the last make eight.
  ASSERT_EQ(lines.size(), 8u) << t;
  // The program column is 22 cells and the long name cut to it; what was
  // read then has 80 - 22 - 38 = 20 cells.
  EXPECT_TRUE(Has(lines[1], std::string(21, 'x') + "…  Wallet +2 more")) << lines[1];
  EXPECT_EQ(ui::DisplayWidth(lines[1]), 2 + 12 + 2 + 12 + 2 + 22 + 2 + 20 + 2 + 4);
  EXPECT_EQ(lines[2], std::string(30, ' ') + "test · learning · frozen");
  EXPECT_EQ(lines[4 - 0], std::string(30, ' ') + "sweep  ·  ✓ resolved");
  EXPECT_EQ(lines[6], std::string(30, ' ') + "✓ it was me");
  EXPECT_TRUE(lines.back().ends_with("ab12")) << "an open alert without tags has no second line";
  // The id is cut after its last dash, but a dash in first place is no cut, and one at the end
  // leaves nothing.
  EXPECT_EQ(detail::shortID("-abc"), "-abc");
  EXPECT_EQ(detail::shortID("a-"), "");
  EXPECT_EQ(detail::indent("a\nb", 2), "  a\n  b");
}

// Reads the clock, so FakeClock has to be in place first. The heartbeat is exactly 180 seconds
// old, the oldest that brings no warning.
StatusData Installed() {
  StatusData d;
  d.Service = std::string(svcctl::kRunning);
  d.Cfg.Preset = "balanced";
  d.Cfg.Responses = {{"critical", {"freeze", "block-program"}}, {"warn", {}}};
  d.State = config::State{};
  d.State->Heartbeat = Now().Add(-180s);
  d.State->ServiceVersion = "1.2.3";
  d.State->Baits["a"].Status = "ok";
  d.State->Baits["b"].Status = "ok";
  return d;
}

TEST(Status, HeadlinePanelsAndRows) {
  FakeClock clock(Time::Unix(1765776677));
  Plain p(100);
  auto d = Installed();
  std::string s = RenderStatus(d);
  EXPECT_TRUE(Has(s, " ● Protected  ·  2 baits armed\n")) << s;
  EXPECT_TRUE(Has(s, "✓ Service running  Brisvane, ")) << s;
  EXPECT_TRUE(Has(s, "critical    frozen + internet cut")) << s;
  EXPECT_TRUE(Has(s, "suspicious  alert only")) << s;
  EXPECT_TRUE(Has(s, "1.2.3 · auto-update off")) << s;
  EXPECT_TRUE(Has(s, "Nothing has touched your baits yet.")) << s;
  // Side by side at 100 columns: panels of 48 and 49 cells.
  const auto lines = Split(s, "\n");
  auto top = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("╭"); });
  ASSERT_NE(top, lines.end());
  EXPECT_EQ(ui::DisplayWidth(*top), 48 + 1 + 49) << *top;

  // One more second makes 181 and tips the service row into its warning. The retired bait must not
  // change the count, and "Balanced" with a capital matches no preset.
  d.State->Heartbeat = d.State->Heartbeat.Add(-1s);
  d.State->Baits["c"].Status = "retired";
  d.Cfg.Preset = "Balanced";
  s = RenderStatus(d);
  EXPECT_TRUE(Has(s, "! Service running, but quiet since 3m ago")) << s;
  EXPECT_TRUE(Has(s, "│  Custom")) << s;
  EXPECT_TRUE(Has(s, "✓ 2 of 2 baits healthy")) << s;

  // Only a retired bait is left, so the total is 0, and that must not pass as healthy.
  d.State->Baits.clear();
  d.State->Baits["c"].Status = "retired";
  s = RenderStatus(d);
  EXPECT_TRUE(Has(s, "✗ 0 of 0 baits healthy")) << s;
  EXPECT_TRUE(Has(s, "● Needs attention")) << s;
}

TEST(Status, NarrowStacksAndResponseBox) {
  FakeClock clock(Time::Unix(1765776677));
  auto d = Installed();
  {
    // The narrowest width that still puts the panels side by side; 69 further down stacks them.
    Plain p(70);
    EXPECT_EQ(Split(RenderStatus(d), "\n")[3].find("╮ ╭"), std::string::npos);
    const std::string s = RenderStatus(d);
    EXPECT_TRUE(Has(s, "╮ ╭")) << s;
  }
  Plain p(69);
  d.State->Isolation = config::Isolation{Time::Unix(1765776677).Local(), "20261215-053117-ab12", "wfp"};
  // The entries can stay blank, as the box only counts them: one for the singular, two for the
  // plural.
  d.State->Frozen.resize(1);
  d.State->Blocked.resize(2);
  const std::string s = RenderStatus(d);
  EXPECT_FALSE(Has(s, "╮ ╭")) << s;
  EXPECT_FALSE(Has(s, "● Protected")) << s;
  EXPECT_TRUE(Has(s, "● RESPONSE ACTIVE")) << s;
  EXPECT_TRUE(Has(s, "(alert ab12).")) << s;
  EXPECT_TRUE(Has(s, "┃  1 process frozen.")) << s;
  EXPECT_TRUE(Has(s, "┃  2 programs cut off from the internet.")) << s;
  EXPECT_TRUE(Has(s, "network     isolated")) << s;
}

TEST(Status, WhatARestartEndedIsSaidAndNotShownAsInForce) {
  FakeClock clock(Time::Unix(1765776677));
  Plain p(100);
  auto d = Installed();
  const std::string said =
      "A restart ended the freeze of \"stealer\" (pid 42) and the cut-off of \"stealer\": what was caught no longer "
      "runs, and a new start of it runs freely";
  auto a = Caught("stealer");
  a.Actions = {{"freeze", true, "", {}}, {"block-program", true, "", {}}, {"ended", true, said, {}}};
  // The same actions on an answered alert: its sentence must not appear above the panels.
  auto answered = Caught("other", "20261215-053117-cd34");
  answered.Actions = a.Actions;
  answered.Status = "resolved";
  d.Alerts = {a, answered};
  std::string s = RenderStatus(d);
  // The box follows the state, not the actions recorded with the alert, so with nothing in force
  // the ordinary headline is shown.
  EXPECT_FALSE(Has(s, "RESPONSE ACTIVE")) << s;
  EXPECT_TRUE(Has(s, " ● Protected  ·  2 baits armed\n")) << s;
  EXPECT_TRUE(Has(s, " ! A restart ended the freeze of \"stealer\" (pid 42) and the cut-off of \"stealer\": what was")) << s;
  EXPECT_TRUE(Has(s, "runs freely (alert ab12).\n")) << s;
  EXPECT_FALSE(Has(s, "(alert cd34)")) << "an answered alert is history: " << s;
  // Its row's tags no longer say frozen or cut off.
  EXPECT_TRUE(Has(s, "ab12\n" + std::string(30, ' ') + "ended by a restart\n")) << s;

  // What the restart left in force is told as before: here the cut-off.
  d.State->Blocked = {{.Path = "/tmp/stealer", .AlertID = a.ID}};
  s = RenderStatus(d);
  EXPECT_TRUE(Has(s, "● RESPONSE ACTIVE")) << s;
  EXPECT_TRUE(Has(s, "1 program cut off from the internet.")) << s;
  // The entry in Blocked carries this alert's id, so the cut-off is tagged again, while Frozen is
  // still empty and "frozen" stays out.
  EXPECT_TRUE(Has(s, std::string(30, ' ') + "internet cut · ended by a restart\n")) << s;
  EXPECT_TRUE(Has(s, "(alert ab12).")) << s;

  // Without the ended action the responses are tagged as they were.
  d.Alerts = {Caught("stealer")};
  // Frozen is empty here too, but without an ended action the table doesn't ask the state.
  d.Alerts[0].Actions = {{"freeze", true, "", {}}};
  s = RenderStatus(d);
  EXPECT_TRUE(Has(s, std::string(30, ' ') + "frozen\n")) << s;
  EXPECT_FALSE(Has(s, "restart")) << s;
}

TEST(Status, LimitedAndErrorScreens) {
  FakeClock clock(Time::Unix(1765776677));
  Plain p(100);
  auto d = Installed();
  // The settings stay in the record, so this shows that limited mode hides the tiers even when
  // they are there.
  d.Limited = true;
  d.AlertCount = 3;
  d.OpenCount = 1;
  std::string s = RenderStatus(d);
  EXPECT_TRUE(Has(s, "settings    shown to administrators")) << s;
  EXPECT_FALSE(Has(s, "critical    ")) << s;
  EXPECT_TRUE(Has(s, "  1 alert is waiting for your answer (3 in total).  See them: qvl alerts")) << s;
  EXPECT_TRUE(Has(s, "only shown to administrators")) << s;
  // An error wins over an otherwise complete record, and the screen ends right after the hint.
  d.Err = Error::New("QVL is not installed (run `qvl install`)");
  s = RenderStatus(d);
  EXPECT_TRUE(s.ends_with("✗ QVL is not installed (run `qvl install`)\n\nSet it up with qvl install\n")) << s;
  EXPECT_EQ(detail::liveKey("q"), "quit");
  EXPECT_EQ(detail::liveKey("ctrl+c"), "quit");
  EXPECT_EQ(detail::liveKey("r"), "refresh");
  EXPECT_EQ(detail::liveKey("x"), "");
  EXPECT_TRUE(detail::liveView(d).ends_with("  q quit · r refresh · live, updates every 2s\n"));
}

TEST(AlertDetail, SectionsOfOneAlert) {
  Plain p(80);
  auto a = Caught("stealer");
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Answer = "read";
  a.Autopsy->Finished = Time::Unix(1765776677);
  a.Autopsy->Other = R"({"headline":"It read your real passwords."})";
  // Three of the five steps are printed and the other two counted, while the progress line still
  // speaks of 5.
  a.Autopsy->Steps = {"one", "two", "three", "four", "five"};
  // Ten different addresses; the next lines add one of them again and three connections without a
  // remote end. The repeated one must be listed once with ×2, two destinations are only counted,
  // and the three are told apart as local or listening.
  for (int i = 0; i < 10; ++i) a.Process->Connections.push_back({0, "tcp", "", "10.0.0." + std::to_string(i) + ":443", "ESTABLISHED"});
  a.Process->Connections.push_back({0, "tcp", "", "10.0.0.1:443", "ESTABLISHED"});
  for (int i = 0; i < 3; ++i) a.Process->Connections.push_back({0, "tcp", "", "", "LISTEN"});
  a.Process->Parents = {{1, "/bin/sh", "", false, ""}, {2, "", "", true, ""}, {3, "/sbin/init", "", false, "Apple"}};
  a.Actions = {{"put-back", false, "", {}}};
  a.LatencyMS = 12;
  a.Instant = true;
  // Printed raw, this escape sequence would clear the screen. Plain turns terminal output off, so
  // an escape in the result could only come from the alert's own data.
  a.Process->CommandLine = "evil\x1b[2J";
  const std::string s = AlertDetail(a);
  EXPECT_TRUE(Has(s, "Did it take your real data?\n  It read your real passwords.")) << s;
  EXPECT_TRUE(Has(s, "    3. three")) << s;
  EXPECT_TRUE(Has(s, "    + 2 more\n")) << s;
  EXPECT_TRUE(Has(s, "  tcp  → 10.0.0.1:443  ×2\n")) << s;
  EXPECT_TRUE(Has(s, "  + 2 more destinations\n  + 3 local or listening\n")) << s;
  EXPECT_TRUE(Has(s, "  Parent        /bin/sh (pid 1)\n")) << s;
  EXPECT_TRUE(Has(s, "    └ parent    pid 2 (exited)\n")) << s;
  EXPECT_TRUE(Has(s, "      └ parent  /sbin/init (pid 3), signed by Apple\n")) << s;
  EXPECT_TRUE(Has(s, "  ✗ Put back what it changed\n  12 ms after it opened the bait\n")) << s;
  EXPECT_FALSE(Has(s, "\x1b")) << "the watched program's text never reaches the terminal as codes";
  EXPECT_TRUE(Has(s, "Do these now")) << s;
  EXPECT_TRUE(Has(s, "0 of 5 done. Tick one off: qvl alerts done ab12 <number>\n")) << s;

  a.Process->Connections = {{0, "tcp", "", "", "LISTEN"}};
  a.Status = "resolved";
  a.Note = "fine";
  const std::string r = AlertDetail(a);
  EXPECT_TRUE(Has(r, "no open connections to other machines  (1 local; ones it had already closed aren't known)")) << r;
  EXPECT_TRUE(Has(r, "✓ Resolved: fine")) << r;
  EXPECT_FALSE(Has(r, "What now")) << r;
}

TEST(AlertDetail, LongChecklistStepsWrapUnderTheirText) {
  Plain p(40);
  auto a = Caught("x");
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Finished = Time::Unix(1765776677);
  // The number takes five cells and the text up to "was" thirty, 35 in all. Adding " saved" would
  // make 41, one more than fits, so it moves to the next line.
  a.Autopsy->Steps = {"change every password that was saved in the browser today"};
  const std::string s = AlertDetail(a);
  EXPECT_TRUE(Has(s, "\n  1. change every password that was\n     saved")) << s;
}

TEST(Status, LongRowsWrapInsideTheirPanel) {
  FakeClock clock(Time::Unix(1765776677));
  auto d = Installed();
  const std::string reason = "not filtering: the system's resolver answers before VirOzurav does";
  // A long reason, an item without one, and a name with an escape sequence that would set the
  // window's title.
  d.State->Health = {{"VirOzurav", false, reason}, {"Event watch", true, ""}, {"Decoy\x1b]0;x\x07", false, ""}};
  // The first two widths put the panels side by side, the other two stack them. At 80 and at 40
  // the left panel has 38 columns, 32 of them for text: the tightest case, and the reason must
  // still fit in three lines.
  for (int cols : {100, 80, 60, 40}) {
    Plain p(cols);
    const std::string s = RenderStatus(d);
    // The reason is there whole, only broken at blanks.
    std::string joined;
    for (const auto& l : Split(s, "\n")) {
      std::string_view t = TrimSpace(l);
      // Keeps the text up to the next border, which is the left panel's when there are two. The
      // border is more than one byte long, so its size is taken from the string.
      if (t.starts_with("│")) t.remove_prefix(std::string_view("│").size());
      joined += " " + std::string(TrimSpace(t.substr(0, t.find("│"))));
    }
    EXPECT_TRUE(Has(joined, "✗ VirOzurav: not filtering: the system's resolver")) << cols << "\n" << s;
    EXPECT_TRUE(Has(joined, "answers before VirOzurav does")) << cols << "\n" << s;
    EXPECT_FALSE(Has(s, "…")) << cols << "\n" << s;
    EXPECT_FALSE(Has(s, "\x1b")) << "a detail's codes never reach the terminal";
    // An item without a detail reads as its name, without a dangling colon.
    EXPECT_TRUE(Has(s, "✓ Event watch ")) << s;
    EXPECT_FALSE(Has(s, "Event watch:")) << s;
    // Every line but the banner's fits (the banner is 65 columns).
    for (const auto& l : Split(s, "\n")) {
      if (Has(l, "▀")) continue;
      EXPECT_LE(ui::DisplayWidth(l), cols) << cols << ": " << l;
    }
  }
  // A very long detail stops after three lines.
  d.State->Health = {{"Decoy", false, std::string(2000, 'x')}};
  {
    Plain p(80);
    const std::string s = RenderStatus(d);
    const auto lines = Split(s, "\n");
    // Three is the limit that the panels pass to hang.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return Has(l, "xxx"); }), 3) << s;
    EXPECT_TRUE(Has(s, "x…")) << s;
  }
  // Stacked, each panel has the whole width.
  Plain p(60);
  const auto lines = Split(RenderStatus(d), "\n");
  auto top = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("╭"); });
  ASSERT_NE(top, lines.end());
  EXPECT_EQ(ui::DisplayWidth(*top), 58) << *top;
}

TEST(Status, PrintedOnceWhenTheKeysCannotBeRead) {
  // Standard output is a terminal but standard input is not: the live view
  // could read no key, so the screen is printed once instead of failing.
  testutil::TempDir root;
  // An empty root holds no installation, so loading ends in the "not installed" error expected
  // below.
  Override r(paths::Root, [&] { return root.Path(); });
  Override tty(ui::hooks::StdoutIsTerminal, [] { return true; });
  Override cols(ui::hooks::TerminalColumns, [] { return 80; });
  // The read end of a pipe is no terminal, so the check on standard input fails wherever the tests
  // are started from.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string outFile = root.Path() + "/out";
  // Text already buffered has to leave before descriptor 1 changes, or it would land in the file.
  fflush(stdout);
  const int savedIn = dup(0), savedOut = dup(1);
  const int out = open(outFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(in[0], 0);
  dup2(out, 1);
  const auto st = RunDashboard(false);
  // The screen may still sit in the stdio buffer. Flushed after the restore, it would go to the
  // real output and be missing from the file.
  fflush(stdout);
  dup2(savedIn, 0);
  dup2(savedOut, 1);
  for (int fd : {in[0], in[1], out, savedIn, savedOut}) close(fd);
  // Checked only after the restore, so that a failure message reaches the real output.
  ASSERT_TRUE(st) << st.error().Text();
  const std::string text = testutil::ReadText(outFile);
  EXPECT_TRUE(Has(text, "QVL is not installed")) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
}

}  // namespace
}  // namespace qvl::tui
