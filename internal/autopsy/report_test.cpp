/*
 * Pins down what an autopsy shows and writes: the wording of the rendered sections, the marking of
 * hidden characters, the network verdict, and the indicator file as JSON. The Render tests fill an
 * Autopsy by hand, turn it into an alert and compare lines by index, so adding or moving a line
 * shifts the indexes after it. The network tests start from findings that give a plain "nothing"
 * and change them until the verdict turns. The last test hands the JSON to jq and Python, so the
 * key order is checked by readers outside this program.
 */
#include "autopsy/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "netrec/netrec.h"

namespace qvl::autopsy {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Hints to the person use only the part after the last dash, "7f3a", while the export-ioc and kill
// commands are expected with the whole ID.
const std::string kID = "20240305-140309-7f3a";

// The record goes through ToAlert, so Render sees it in the form an alert holds. A test that
// changes au afterwards calls this again to get an alert with the change.
alerts::Alert alertWith(const Autopsy& au) {
  alerts::Alert a;
  a.ID = kID;
  a.Autopsy = ToAlert(au);
  return a;
}

// Returns a copy because callers often pass the temporary that Render returns, and a pointer into
// it would dangle. An empty result means the section is absent, which differs from a section
// without lines.
std::optional<Section> find(const std::vector<Section>& s, std::string_view key) {
  for (const auto& x : s)
    if (x.Key == key) return x;
  return std::nullopt;
}

Lines keys(const std::vector<Section>& s) {
  Lines out;
  for (const auto& x : s) out.push_back(x.Key);
  return out;
}

// Parts of the record that are empty must add no section: a headline alone gives exactly one, and
// an alert without an autopsy gives none.
TEST(Render, EmptyAndHeadlineOnly) {
  EXPECT_TRUE(Render(alerts::Alert{}).empty());
  Autopsy au;
  au.Headline = "It opened nothing.";
  const auto s = Render(alertWith(au));
  ASSERT_EQ(keys(s), (Lines{"answer"}));
  EXPECT_EQ(s[0].Title, "Answer");
  EXPECT_EQ(s[0].Lines, (Lines{"It opened nothing."}));
}

TEST(Render, StepsTitleAndTicks) {
  Autopsy au;
  au.Answer = "read";
  au.Steps = {"Change your passwords.", "Sign out everywhere."};
  alerts::Alert a = alertWith(au);
  // A tick is stored under a key made from the step's text, not its number. Ticking the second
  // step must therefore leave the first one unmarked.
  a.SetTick(alerts::StepKey("Sign out everywhere."), true);
  const std::optional<Section> st = find(Render(a), "steps");
  ASSERT_NE(st, std::nullopt);
  EXPECT_EQ(st->Title, "Do this now, from another device");
  EXPECT_EQ(st->Lines, (Lines{"1. Change your passwords.", "2. (done) Sign out everywhere."}));
  // The heading follows Answer: a known read gets the urgent title, an undecided one the milder
  // title, with the same steps beneath.
  au.Answer = "cannot-tell";
  EXPECT_EQ(find(Render(alertWith(au)), "steps")->Title, "To be safe");
}

// The 20 lines add up like this: the webhook at 0, four bots at 1 to 4, eight of the ten web
// addresses at 5 to 12, the "2 more" line at 13, the connection at 14, the memory size at 15 and
// four hints at 16 to 19.
TEST(Render, AddressesLimitsTakedownsAndHints) {
  Autopsy au;
  au.Evidence = "/ev/x";
  const std::string hook = "https://discord.com/api/webhooks/1/" + std::string(24, 'h');
  au.Addresses.push_back({"discord-webhook", hook, "file"});
  // The index becomes the last digit before the colon, so the four bots have different values.
  for (int i = 0; i < 4; ++i)
    au.Addresses.push_back({"telegram-bot", fmt::format("1234567{}:AA{}", i, std::string(33, 'x')), "memory"});
  for (int i = 0; i < 10; ++i) au.Addresses.push_back({"url", fmt::format("https://m{}.example/", i), "memory"});
  au.Addresses.push_back({"connection", "203.0.113.5:443", "connection"});
  // 3 << 20 is 3145728 bytes, which the last line before the hints shows as 3.0 MB.
  au.MemoryScanned = 3 << 20;
  alerts::Alert a = alertWith(au);
  const Time when = Time::Date(2024, 3, 5, 14, 3, 0).Local();
  // Kind and Value repeat those of the first address, which is how the "shut down by you" mark
  // lands on that line.
  a.SetTakedown({.Kind = "discord-webhook", .Value = hook, .State = "deleted", .Time = when});
  const std::optional<Section> s = find(Render(a), "addresses");
  ASSERT_NE(s, std::nullopt);
  EXPECT_EQ(s->Title, "Where it was sending");
  // The expected hour and minute are taken from the same value that went into the takedown, so
  // they are not fixed in the text.
  const Civil c = when.Fields();
  EXPECT_EQ(s->Lines[0], fmt::format("Discord webhook  {}  (seen in its file)  [shut down by you, Mar 5 {:02d}:{:02d}]",
                                     hook, c.hour, c.minute));
  EXPECT_EQ(s->Lines[5], "web address      https://m0.example/  (seen in its memory), may be from your own data it collected");
  EXPECT_EQ(s->Lines[13],
            "… and 2 more web addresses found only in its memory: text of its own libraries, or your data it collected, "
            "more likely than where it sends (all of them are in autopsy.json in the evidence folder).");
  EXPECT_EQ(s->Lines[14], "connection       203.0.113.5:443  (seen in its connection)");
  EXPECT_EQ(s->Lines[15], "(3.0 MB of its memory looked through.)");
  // the deleted webhook gets no hint; four bots get one each, a fifth would not
  ASSERT_EQ(s->Lines.size(), 20u);
  // The 2 in the command is the address's place in the list counted from 1: the webhook is 1 and
  // the first bot is 2. Reordering the addresses above changes the expected number.
  EXPECT_EQ(s->Lines[16], "The Telegram bot is the stealer's own, not yours. Only Telegram can shut it down: qvl ioc "
                          "bot-report 7f3a 2 writes the report to send to abuse@telegram.org.");
  // Without the takedown five addresses could have a hint. The webhook's comes first and the
  // fourth bot's drops out, so the total stays at 20 lines.
  a.Takedowns.clear();
  const std::optional<Section> again = find(Render(a), "addresses");
  EXPECT_TRUE(again->Lines[16].starts_with("The Discord webhook is the stealer's own mailbox"));
  EXPECT_TRUE(again->Lines[16].ends_with("qvl ioc webhook-delete 7f3a 1. Or report it to Discord's Trust & Safety "
                                         "(dis.gd/request)."));
  EXPECT_EQ(again->Lines.size(), 20u);  // still four hints
}

TEST(Render, StagedNamesArchivesAndPlaces) {
  Autopsy au;
  const Time t = Time::Date(2024, 3, 5, 14, 3, 9).Local();
  // Two components need quoting for different reasons, a zero-width space inside one and a blank
  // at the end of the other. Each is quoted by itself and the slashes stay outside the quotes.
  Staged hidden{.Path = "/Users/a/Library/a\u200Bb/loot.txt ", .Size = 1023, .Appeared = t, .HeldOpen = true};
  Staged zip{.Path = "/tmp/out.zip", .Size = 2048, .Appeared = t, .What = "an archive"};
  // Of 25 plain entries the first 20 are listed. The recognised "Login Data" is shown although it
  // comes 26th, and the closing count is the 5 plain ones left over plus the 3 in More, which
  // makes 8.
  for (int i = 0; i < 25; ++i) zip.Entries.push_back({fmt::format("f{}", i), 1, ""});
  zip.Entries.push_back({"Login Data", 1, "a copy of your Chrome"});
  zip.More = 3;
  au.Staged = {hidden, zip};
  const std::optional<Section> s = find(Render(alertWith(au)), "staged");
  ASSERT_NE(s, std::nullopt);
  EXPECT_EQ(s->Lines[0], "14:03:09  1023 B  /Users/a/Library/\"a‹U+200B›b\"/\"loot.txt \"  (it has this open)");
  EXPECT_EQ(s->Lines[1], "14:03:09  2 KB  /tmp/out.zip  an archive");
  EXPECT_EQ(s->Lines[2], "    f0");
  EXPECT_EQ(s->Lines[21], "    f19");
  EXPECT_EQ(s->Lines[22], "    Login Data  - a copy of your Chrome");
  EXPECT_EQ(s->Lines[23], "    … and 8 more");
  EXPECT_TRUE(s->Lines[24].starts_with("(‹U+…› marks characters that don't show on screen"));
  EXPECT_TRUE(s->Lines[25].starts_with("(Files that appeared in these places while it ran."));

  // "Nothing new" may be said only when some place was looked at. With StagedWhere empty the
  // section is left out, so the report doesn't claim a search that never took place.
  Autopsy none;
  none.StagedWhere = {"/tmp"};
  EXPECT_EQ(find(Render(alertWith(none)), "staged")->Lines,
            (Lines{"Nothing new in the places stealers usually put what they collect."}));
  none.StagedWhere.clear();
  EXPECT_EQ(find(Render(alertWith(none)), "staged"), std::nullopt);
}

TEST(Render, SentWatchedAndEvidence) {
  Autopsy au;
  au.Sent = "cannot-tell";
  // Each reason is joined after a colon, so "The" loses its capital while the name "QVL's" keeps
  // its own.
  au.SentWhy = {"The record wasn't running.", "QVL's record lapsed."};
  // The same entry is given twice and must come out as one line; an absent browser reads "not
  // here" instead of "NOT SEEN".
  au.Watched = {{.Name = "your Chrome", .Watched = false, .Why = "not watched"},
                {.Name = "your Chrome", .Watched = false, .Why = "not watched"},
                {.Name = "your Safari", .Absent = true}};
  au.Evidence = "/ev/x";
  au.MemoryImage = true;
  const auto s = Render(alertWith(au));
  EXPECT_EQ(find(s, "sent")->Lines,
            (Lines{"QVL can't tell: the record wasn't running.", "QVL can't tell: QVL's record lapsed."}));
  EXPECT_EQ(find(s, "watched")->Lines, (Lines{"NOT SEEN  your Chrome: not watched", "not here  your Safari"}));
  EXPECT_EQ(find(s, "evidence")->Lines.back(), "To share what's safe to share: qvl export-ioc " + kID);
  EXPECT_EQ(find(s, "evidence")->Lines.size(), 3u);
}

TEST(Report, Sizes) {
  // The cases sit on both sides of each unit's limit. Kilobytes are cut, not rounded: 1048575 is
  // one byte short of a megabyte and gives "1023 KB", not "1024 KB".
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1 KB"}, {1048575, "1023 KB"}, {1048576, "1.0 MB"},
      {1572864, "1.5 MB"}, {1073741824, "1.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(size(n), want) << n;
  // amount differs from size below 1024, where it spells out "bytes" for use inside a sentence.
  EXPECT_EQ(amount(1023), "1023 bytes");
  EXPECT_EQ(amount(1024), "1 KB");
}

TEST(Report, VisibleForms) {
  const struct {
    // One input serves both functions: path is what visible gives and text what visibleText gives.
    // A tab is marked in a path but kept in text, and a blank at an edge brings quotes only in a
    // path. Both kinds of slash separate components, an invalid byte is shown by its value because
    // it has no code point, and the empty components of "//" stay bare.
    std::string in, path, text;
  } cases[] = {
      {"/Users/a/plain name.txt", "/Users/a/plain name.txt", "/Users/a/plain name.txt"},
      {"/tmp/a\u200Bb", "/tmp/\"a‹U+200B›b\"", "/tmp/a‹U+200B›b"},
      {"/tmp/trailing /x", "/tmp/\"trailing \"/x", "/tmp/trailing /x"},
      {"C:\\dir\\ lead", "C:\\dir\\\" lead\"", "C:\\dir\\ lead"},
      {"run\t--flag", "\"run‹U+0009›--flag\"", "run\t--flag"},
      {"evil\u202Etxt.app", "\"evil‹U+202E›txt.app\"", "evil‹U+202E›txt.app"},
      {"x\x1b[2Jy", "\"x‹U+001B›[2Jy\"", "x‹U+001B›[2Jy"},
      {"nb\u00A0space", "\"nb‹U+00A0›space\"", "nb‹U+00A0›space"},
      {"bad\xff/ok", "\"bad‹0xFF›\"/ok", "bad‹0xFF›/ok"},
      {"\u3164\u2800", "\"‹U+3164›‹U+2800›\"", "‹U+3164›‹U+2800›"},
      {"//", "//", "//"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible(c.in), c.path) << c.in;
    EXPECT_EQ(visibleText(c.in), c.text) << c.in;
  }
  // U+FEFF takes no width on screen, so it counts as hidden. An ordinary space doesn't; it matters
  // only at the edge of a component, which visible checks for itself.
  EXPECT_TRUE(hiddenRune(0xFEFF));
  EXPECT_FALSE(hiddenRune(' '));
  EXPECT_FALSE(hiddenRune(U'é'));
}

// The name holds a terminal escape sequence and the command line ends in a right-to-left override,
// so the tests using this program also prove that neither reaches the output raw.
alerts::Alert withProgram() {
  alerts::Alert a;
  a.ID = kID;
  a.Process = alerts::Process{.PID = 4242, .Image = "/tmp/x/\x1b[2Jsteal", .CommandLine = "steal\t--all\u202E"};
  return a;
}

TEST(Report, ProgramLines) {
  EXPECT_TRUE(programLines(alerts::Alert{}).empty());
  alerts::Alert a = withProgram();
  // A parent that has exited is described by its pid alone, even though an image is recorded for
  // it.
  a.Process->Parents = {{.PID = 10, .Image = "/bin/sh", .Exited = true}};
  EXPECT_EQ(programLines(a), (Lines{"Name: \"‹U+001B›[2Jsteal\" (pid 4242)", "File: /tmp/x/\"‹U+001B›[2Jsteal\"",
                                    "Signature: unsigned", "Started by: a program that has ended since (pid 10)",
                                    "Command line: steal\t--all‹U+202E›"}));
  // Parents are stored nearest first and printed the other way round, oldest to newest, with a pid
  // only on the direct parent. The escape \x07 ends where it does because "l" is not a hex digit;
  // a letter from a to f there would be read into it.
  a.Process->Parents = {{.PID = 10, .Image = "/usr/bin/\x1b]0;x\x07launch"}, {.PID = 1, .Image = "/sbin/init"}};
  const Lines l = programLines(a);
  EXPECT_EQ(l[3], "Started by: init → \"‹U+001B›]0;x‹U+0007›launch\" (pid 10) → \"‹U+001B›[2Jsteal\"");
}

TEST(Report, DidLines) {
  alerts::Alert a = withProgram();
  a.Time = Time::Date(2024, 3, 5, 14, 3, 9).Local();
  a.Instant = true;
  // A known action has its own phrase, "cut its internet", while an unknown one falls back to its
  // raw name. The detail of a failure is free text, so its escape byte has to be marked too.
  a.Actions = {{.Action = "block-program", .OK = false, .Detail = "pf said no \x1b[31m"}, {.Action = "odd", .Detail = "x"}};
  a.Status = std::string(alerts::kResolved);
  const Lines l = didLines(a);
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0], "Caught on Tue Mar 5 2024 at 14:03:09, the moment it opened the bait.");
  EXPECT_EQ(l[1], "Couldn't cut its internet: pf said no ‹U+001B›[31m");
  EXPECT_EQ(l[2], "Couldn't odd: x");
  EXPECT_EQ(l[3], "Answered.");
  // Without Instant the line gives the measured delay in place of "the moment it opened the bait".
  a.LatencyMS = 12;
  a.Instant = false;
  EXPECT_EQ(didLines(a)[0], "Caught on Tue Mar 5 2024 at 14:03:09 (stopped 12 ms after).");
}

// ---- The network verdict on fixture sends ------------------------------------------

const Time T0 = Time::Date(2024, 3, 5, 14, 0, 0).Local();

// Makes a connection with a single burst. The address must parse, because the result is
// dereferenced at once, with IPv6 in brackets. tally comes after the bursts are set, and a test
// that replaces the bursts has to call it again.
netrec::Send sendTo(uint32_t pid, std::string to, Time from, Time till, int64_t bytes) {
  netrec::Send s;
  s.PID = pid;
  s.Image = "steal";
  s.Remote = *netrec::AddrPort::Parse(to);
  netrec::inside::bursts(s) = {{from, till, bytes}};
  netrec::inside::tally(s);
  s.Conns = 1;
  return s;
}

// The baseline whose verdict is "nothing": the program is frozen, and the record is running and
// began an hour before the program's start, so the whole run is covered. Each field spoiled from
// here should add its own reason.
findings usable() {
  findings f;
  f.netOK = true;
  f.start = T0;
  f.frozen = true;
  f.alertID = kID;
  f.net.Running = true;
  f.net.Began = T0.Add(-1h);
  return f;
}

TEST(NetCheck, Answers) {
  {
    netVerdict v = netCheck(usable(), {}, true);
    EXPECT_EQ(v.Sent, "nothing");
    EXPECT_TRUE(v.Since == T0);
    EXPECT_FALSE(v.FromRead);
  }
  {  // all before the moment: not sent
    findings f = usable();
    // The burst ends at 13:51, nine minutes before the start, so it is listed under Before and
    // doesn't turn the verdict to "sent".
    f.net.Sends = {sendTo(7, "1.2.3.4:443", T0.Add(-10min), T0.Add(-9min), 500)};
    netVerdict v = netCheck(f, {}, true);
    EXPECT_EQ(v.Before.size(), 1u);
    EXPECT_TRUE(v.After.empty());
    EXPECT_EQ(v.Sent, "nothing");
  }
  {  // a connection open before the moment that went on after it
    findings f = usable();
    // The flight recorder saw this read, so its time, 14:05, becomes the dividing moment instead
    // of the program's start.
    const StoreRead r{.At = T0.Add(5min), .How = "the flight recorder saw it open it"};
    f.net.Sends = {sendTo(7, "[2001:db8::1]:443", T0, T0.Add(10min), 4096)};
    // The first burst ends at 14:01, before the read; the second runs from 14:04 to 14:07, across
    // it. One connection therefore appears in both Before and After.
    netrec::inside::bursts(f.net.Sends[0]) = {{T0, T0.Add(1min), 1024}, {T0.Add(4min), T0.Add(7min), 3072}};
    netrec::inside::tally(f.net.Sends[0]);
    netVerdict v = netCheck(f, {r}, true);
    ASSERT_EQ(v.Sent, "sent");
    EXPECT_TRUE(v.FromRead);
    ASSERT_EQ(v.After.size(), 1u);
    ASSERT_EQ(v.Before.size(), 1u);
    // First is moved up to the read at 14:05 while Since keeps the burst's own beginning, 14:04.
    // The bytes of a burst can't be divided at the read, so the sentence gives all 3 KB and says
    // since when they count.
    EXPECT_TRUE(v.After[0].First == T0.Add(5min));
    EXPECT_TRUE(v.After[0].Since == T0.Add(4min));
    EXPECT_EQ(sendLine(true, v.After[0]), "it went on sending to [2001:db8::1]:443 past that moment (about 3 KB on that "
                                          "connection in all, since 14:04:00)");
    EXPECT_EQ(hostOf(v.After[0]), "2001:db8::1");
  }
  {  // one read the flight recorder didn't see: measured from the start
    findings f = usable();
    // "Open right now" tells only that the file was open at 14:06, not when it was opened. One
    // such read is enough to drop the later moment and measure from the start at 14:00.
    netVerdict v = netCheck(f, {{.At = T0.Add(5min), .How = "the flight recorder saw it"}, {.At = T0.Add(6min), .How = "it has it open right now"}}, true);
    EXPECT_FALSE(v.FromRead);
    EXPECT_TRUE(v.Since == T0);
  }
  {  // sends mixed with a normally running program's, and lapses
    findings f = usable();
    // Pid 9 was running normally beforehand, so its send after the start can't be pinned on the
    // examined program. The verdict becomes "cannot-tell" and the send is still kept in All.
    f.running = {9};
    f.net.Sends = {sendTo(9, "1.2.3.4:443", T0.Add(1min), T0.Add(2min), 100)};
    // Five lapses give three lines of their own and one "2 more" line. With the mixed program's
    // reason in front, that makes five reasons.
    for (int i = 0; i < 5; ++i) f.net.Lapses.push_back({T0.Add(std::chrono::minutes(i)), T0.Add(std::chrono::minutes(i + 1)), "the kernel dropped events"});
    netVerdict v = netCheck(f, {}, true);
    EXPECT_EQ(v.Sent, "cannot-tell");
    EXPECT_EQ(v.All.size(), 1u);
    ASSERT_EQ(v.Why.size(), 5u);
    EXPECT_TRUE(v.Why[0].starts_with("Part of it ran inside a program that had been running normally"));
    EXPECT_TRUE(v.Why[1].starts_with("Sends may have been missed around "));
    EXPECT_EQ(v.Why[4], "… and 2 more moments like that.");
  }
  {  // not usable: the first reason says why
    // By default findings have no usable record and no freeze, so both reasons appear. Their order
    // matters, because netWords puts the first one into the summary.
    findings f;
    f.netWhy = "only QVL's service keeps it";
    netVerdict v = netCheck(f, {}, true);
    ASSERT_EQ(v.Sent, "cannot-tell");
    EXPECT_EQ(v.Why[0], "QVL's network record, which notes what programs send, wasn't running: only QVL's service "
                        "keeps it.");
    EXPECT_EQ(v.Why[1], "It wasn't frozen, so it could still send things after QVL looked.");
    Autopsy a;
    netWords(a, v, false, false, kID);
    EXPECT_EQ(a.Summary.back(), "QVL can't tell whether anything left this Mac: QVL's network record, which notes what "
                                "programs send, wasn't running: only QVL's service keeps it.");
  }
}

TEST(NetCheck, HostsAndWords) {
  // A known name is used in place of the address, ports are dropped and IPv6 loses its brackets.
  // Three hosts are spelled out before the list turns to a count.
  std::vector<NetSend> s = {{.To = "1.2.3.4:443"}, {.To = "5.6.7.8:443", .Name = "a.example"}, {.To = "[::1]:443"},
                            {.To = ""}, {.To = "1.2.3.4:80"}};
  EXPECT_EQ(hosts(s), "1.2.3.4, a.example, ::1 and 1 more");
  EXPECT_EQ(hosts({s[0], s[1]}), "1.2.3.4 and a.example");
  // Via is set, so the sentence speaks of "a program it started" and names it, with the escape
  // byte in its name marked.
  NetSend via{.PID = 8, .Image = "c\x1b[2Jurl", .Via = "started by pid 7", .To = "1.2.3.4:443", .LAN = true,
              .First = T0, .Bytes = 2048};
  EXPECT_EQ(sendLine(false, via), "a program it started (\"c‹U+001B›[2Jurl\") sent about 2 KB to 1.2.3.4:443 on your "
                                  "local network at 14:00:00");
  Autopsy a;
  // Frozen and blocked are both true, and only that allows the sentence that nothing more can
  // leave.
  netVerdict v{.Sent = "nothing"};
  netWords(a, v, true, true, kID);
  EXPECT_EQ(a.Summary[1], "It's frozen and cut off from the network now, so nothing more can leave. End it (qvl kill " +
                              kID + ") and delete anything it left behind; there's nothing else to do.");
}

// ---- The indicator file -------------------------------------------------------------

TEST(IOC, RecordAndRedaction) {
  // The given home matches whatever its letter case and with or without a final slash. Another
  // user's home under /Users or /home is shortened as well, even when no home is given, so no
  // account name gets into a file meant for sharing. Paths outside a home stay whole.
  EXPECT_EQ(redactHome("/Users/ann/Downloads/x", "/Users/ann"), "~/Downloads/x");
  EXPECT_EQ(redactHome("/users/ANN/Downloads/x", "/Users/ann/"), "~/Downloads/x");
  EXPECT_EQ(redactHome("/Users/ann", "/Users/ann"), "~/");
  EXPECT_EQ(redactHome("/Users/bob/tmp/y", ""), "~/tmp/y");
  EXPECT_EQ(redactHome("/home/bob/Library/z", "/Users/ann"), "~/Library/z");
  EXPECT_EQ(redactHome("/Applications/X.app", "/Users/ann"), "/Applications/X.app");

  alerts::Alert a;
  a.ID = kID;
  a.Time = T0;
  a.Process = alerts::Process{.Image = "/Users/ann/Downloads/steal"};
  // A connection without a remote address has nothing to share, so of these two only the first is
  // written.
  a.Process->Connections = {{.Remote = "203.0.113.9:443"}, {.Remote = ""}};
  // A hosted item of kind "url" must not become a payload, even though it has a path and a hash.
  a.Process->Hosted = alerts::Hosted{.Kind = "url", .Path = "/x", .SHA256 = "ab"};
  IOC i = MakeIOC(a, "/Users/ann");
  ASSERT_TRUE(i.File);
  EXPECT_EQ(i.File->Path, "~/Downloads/steal");
  EXPECT_TRUE(i.File->SHA256.empty());
  EXPECT_FALSE(i.Payload);
  ASSERT_EQ(i.Sending.size(), 1u);
  EXPECT_EQ(i.Sending[0].Kind, "connection");
  auto text = MarshalIOC(i);
  ASSERT_TRUE(text);
  // "signed" is written even when false, so a reader can tell unsigned from unknown; empty strings
  // such as the hash and signer are left out.
  EXPECT_NE(text->find("\"signed\": false"), std::string::npos);
  EXPECT_EQ(text->find("\"sha256\""), std::string::npos);
  EXPECT_EQ(text->find("\"signer\""), std::string::npos);

  Autopsy au;
  au.AttackerWallet = "bc1qattacker";
  // An address seen only in memory may come from the person's own data. Along with the earlier
  // connection there are now three candidates, and just one may remain.
  au.Addresses = {{"url", "https://evil.example/?a=1&b=<2>", "file"}, {"url", "https://mine.example/", "memory"}};
  a.Kind = "clipper";
  a.Autopsy = ToAlert(au);
  // The VirusTotal link is built from this hash, so it appears only once the hash is set.
  a.Process->SHA256 = std::string(64, 'e');
  a.Process->Signature = {.Valid = true, .Signer = "Dev ID"};
  i = MakeIOC(a, "");
  EXPECT_EQ(i.Kind, "clipper");
  EXPECT_EQ(i.AttackerWallet, "bc1qattacker");
  ASSERT_EQ(i.Sending.size(), 1u);
  EXPECT_EQ(i.File->VirusTotal, "https://www.virustotal.com/gui/file/" + std::string(64, 'e'));
}

// The file read back by real JSON readers: keys in order, one final line feed.
TEST(IOC, ReadBackByJqAndPython) {
  alerts::Alert a;
  a.ID = kID;
  a.Time = Time::Date(2024, 3, 5, 14, 3, 9, 123456789).Local();
  a.Process = alerts::Process{.Image = "/tmp/steal", .SHA256 = std::string(64, 'a')};
  Autopsy au;
  au.AttackerWallet = "bc1q";
  au.Addresses = {{"url", "https://evil.example/?a=1&b=<2>", "file"}};
  a.Autopsy = ToAlert(au);
  // The clock must be replaced before MakeIOC runs, since that is where "generated" gets its time.
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023, and the 5 nanoseconds show that all
  // nine decimals are written.
  Override clk(hooks::Now, [] { return Time::Unix(1700000000, 5); });
  auto text = MarshalIOC(MakeIOC(a, ""));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n") && !text->ends_with("\n\n"));
  // In the raw text the three characters are escaped; jq must later give back the plain URL, which
  // shows that the escaping loses nothing.
  EXPECT_NE(text->find("\\u0026b=\\u003c2\\u003e"), std::string::npos);
  EXPECT_NE(text->find("\"generated\": \"2023-11-14T22:13:20.000000005Z\""), std::string::npos);
  EXPECT_NE(text->find("\"detected\": \"" + a.Time.UTC().RFC3339() + "\""), std::string::npos);
  testutil::TempDir tmp;
  const std::string path = tmp.Path() + "/ioc.json";
  ASSERT_TRUE(WriteFileAtomic(path, *text));
  // The order is that of the fields in IOC. "payload" and "pool" are missing because nothing sets
  // them here.
  const std::string keys = "format,generated,detected,kind,file,sendingTo,attackerWallet,note";
  // A command that fails is reported but doesn't stop the test. Output that can't be read comes
  // back empty, so the comparison at the call fails as well.
  auto run = [&](const std::string& cmd) {
    const std::string out = tmp.Path() + "/out.txt";
    EXPECT_EQ(system((cmd + " > " + out).c_str()), 0) << cmd;
    auto r = ReadFile(out);
    return r ? std::string(qvl::TrimSpace(*r)) : std::string();
  };
  // jq's plain keys would sort the names and hide a wrong order; keys_unsorted keeps that of the
  // file.
  EXPECT_EQ(run("jq -r 'keys_unsorted | join(\",\")' " + path), keys);
  EXPECT_EQ(run("jq -r '.sendingTo[0].value' " + path), "https://evil.example/?a=1&b=<2>");
  // Python's dict keeps the order in which the keys were read, so joining it checks the top level
  // again. The second line does the same for "file", where "signer" is missing and "signed" is
  // present.
  EXPECT_EQ(run("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                "print(\",\".join(d)); print(list(d[\"file\"]))' " +
                path),
            keys + "\n['sha256', 'name', 'path', 'signed', 'virustotal']");
}

}  // namespace
}  // namespace qvl::autopsy
