/*
 * Pins the wording that alerts show to a reader: hidden characters turned into markers, names for
 * programs and browsers, the signature phrase, the chain of starters and the notes on security
 * makers. Several tests build one record and change it step by step, so the order of statements
 * inside them matters: a later expectation relies on fields set earlier. The chain and note tests
 * compare the structured records with the sentences made from the same process. The stored-form
 * test then fixes the exact JSON of those records and reads it back.
 */
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "alerts/tables.h"

namespace qvl::alerts {
namespace {

// Input is read as UTF-8: a hidden code point becomes a marker, while a run of invalid bytes
// collapses into one U+FFFD. The NUL case passes its length of 5 because a string built from the
// bare literal would stop at the zero byte and hold just "nul".
TEST(Visible, HiddenCharactersShowAsMarkers) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain name", "plain name"},
      {"Café Crème ñ 日本", "Café Crème ñ 日本"},    // accented and wide letters stay
      {"evil\u202Etxt.app", "evil‹U+202E›txt.app"},  // right-to-left override
      {"a\tb", "a‹U+0009›b"},
      {"line\nbreak\r", "line‹U+000A›break‹U+000D›"},
      {std::string("nul\0!", 5), "nul‹U+0000›!"},
      {"del\x7F", "del‹U+007F›"},
      {"c1\u0085x\u009F", "c1‹U+0085›x‹U+009F›"},  // controls of the Latin-1 range
      {"zero\u200Bwidth\u200D\uFEFF", "zero‹U+200B›width‹U+200D›‹U+FEFF›"},
      {"\u2066isolate\u2069", "‹U+2066›isolate‹U+2069›"},
      {"soft\u00ADhyphen", "soft‹U+00AD›hyphen"},  // a format character too
      {"\U000E0041tag", "‹U+E0041›tag"},           // beyond the basic plane: at least four digits
      {"\u115F\u1160\u3164\uFFA0\u2800", "‹U+115F›‹U+1160›‹U+3164›‹U+FFA0›‹U+2800›"},  // blank fillers
      {"para\u2028\u2029", "para‹U+2028›‹U+2029›"},
      {"nb\u00A0space", "nb\u00A0space"},  // a visible-width blank is not hidden
      {"ok\uFFFD", "ok\uFFFD"},            // a real replacement character stays
      {"bad\xff\xfe!", "bad\uFFFD!"},      // two invalid bytes: one replacement
      {"\xff", "\uFFFD"},
      {"cut\xe2\x80", "cut\uFFFD"},                // a truncated sequence
      {"over\xc0\xafx", "over\uFFFDx"},            // an overlong slash
      {"sur\xed\xa0\x80", "sur\uFFFD"},            // an encoded surrogate
      {"a\xff\tb\xfe", "a\uFFFD‹U+0009›b\uFFFD"},  // separate runs, each one replacement
  };
  // The raw input is streamed so that a failure inside the table tells which case broke.
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.want) << c.in;
}

// The last path element decides, with either kind of slash on any platform, and a known name
// matches whatever its case. A name that is no known browser comes back whole, with its case and
// extension kept.
TEST(Wording, BrowserName) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "Chrome"},
      {"/usr/bin/google-chrome", "Chrome"},
      {"C:\\Program Files\\Google\\Chrome\\chrome.exe", "Chrome"},
      {"MSEDGE.EXE", "Edge"},
      {"/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge", "Edge"},
      {"/Applications/Brave Browser.app/Contents/MacOS/Brave Browser", "Brave"},
      {"/usr/lib/firefox-esr/firefox-esr", "Firefox"},
      {"firefox-bin", "Firefox"},
      {"/Applications/Safari.app/Contents/MacOS/Safari", "Safari"},
      {"/tmp/Stealer.EXE", "Stealer.EXE"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserName(c.in), c.want) << c.in;
}

// Walks the fallbacks in order: no process, the kernel's PID 4, another process without an image,
// then the last element of the image path.
TEST(Wording, ExeName) {
  Alert a;
  EXPECT_EQ(a.ExeName(), "QVL");
  a.Process = Process{.PID = 4};
  EXPECT_EQ(a.ExeName(), "System (kernel / network share)");
  a.Process->PID = 77;
  EXPECT_EQ(a.ExeName(), "unknown process");
  // Once an image is set it decides the name, and the PID of 77 no longer plays a part.
  a.Process->Image = "/Users/a/Downloads/Free Game";
  EXPECT_EQ(a.ExeName(), "Free Game");
  a.Process->Image = "bare";
  EXPECT_EQ(a.ExeName(), "bare");
}

TEST(Wording, SignatureWord) {
  // No record at all gives an empty phrase, which differs from the default record below: that one
  // was looked at and is "not signed".
  EXPECT_EQ(SignatureWord(nullptr), "");
  const provenance::Result valid{.Signed = true, .Valid = true, .Signer = "Dev\u202E (X)"};
  EXPECT_EQ(SignatureWord(&valid), "signed by Dev‹U+202E› (X)");
  // Signed without Valid: the phrase leaves out the signer's name, since a signature that fails
  // proves nothing about who made the file.
  const provenance::Result broken{.Signed = true, .Signer = "Dev"};
  EXPECT_EQ(SignatureWord(&broken), "its signature doesn't check out");
  const provenance::Result none{};
  EXPECT_EQ(SignatureWord(&none), "not signed");
}

TEST(Wording, StartChain) {
  EXPECT_TRUE(StartSteps(nullptr, "x").empty());
  Process p{.PID = 900, .Image = "/tmp/evil"};
  // Without parents there is no chain to tell, so the program alone gives no steps.
  EXPECT_TRUE(StartSteps(&p, "evil").empty());
  EXPECT_EQ(StartChain(&p, "evil"), "");

  p.Parents = {{.PID = 812, .Image = "/bin/zsh"}};
  EXPECT_EQ(StartChain(&p, "evil"), "zsh (pid 812) → evil");

  // Nearest first in the record; the chain reads from the far end.
  p.Parents = {
      {.PID = 812, .Image = "/bin/zsh"},
      {.PID = 700, .Image = "/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal\u200B"},
      {.PID = 600, .Image = "C:\\odd\\name.exe"},
      {.PID = 1, .Image = "/sbin/launchd", .Exited = true},
  };
  // The nearest parent keeps its pid (812), and so does the ended one, which loses its name
  // instead. Terminal and name.exe show a name without their pids 700 and 600.
  const std::vector<ChainStep> want = {
      {.PID = 1, .Ended = true},   {.Name = "name.exe"},     {.Name = "Terminal‹U+200B›"},
      {.Name = "zsh", .PID = 812}, {.Name = "evil‹U+0009›"},
  };
  // The name goes in with a raw tab and comes out marked, so the steps already hold display text.
  EXPECT_EQ(StartSteps(&p, "evil\t"), want);
  EXPECT_EQ(StartChain(&p, "evil\t"),
            "a program that has ended (pid 1) → name.exe → Terminal‹U+200B› → zsh (pid 812) → evil‹U+0009›");

  // A nearest parent whose image is unknown counts as ended.
  p.Parents = {{.PID = 55}};
  EXPECT_EQ(StartChain(&p, "evil"), "a program that has ended (pid 55) → evil");
}

TEST(Wording, SecurityNotes) {
  Process p{.Image = "/Applications/Scanner.app/Contents/MacOS/scan"};
  // "Scanner" in the path earns no note: what counts is the signer, and nothing here is signed.
  EXPECT_TRUE(SecurityNotes(&p).empty());
  EXPECT_TRUE(SecurityLines(&p).empty());
  EXPECT_TRUE(SecurityNotes(nullptr).empty());

  // Added once, to the last line of the list, whichever note that line comes from.
  const std::string kClosing =
      " Security programs sometimes open files like this while they scan them. But a signed program can also be "
      "made to run someone else's code, so QVL didn't let it go for that: you decide.";

  // Two security-signed parents: only the nearer living one counts.
  p.Parents = {
      {.PID = 10, .Image = "/bin/zsh", .Signer = "Unknown Maker"},
      {.PID = 9, .Image = "/opt/gone", .Exited = true, .Signer = "Sophos Ltd"},
      {.PID = 8, .Image = "/opt/eset/agent", .Signer = "ESET, spol. s r.o."},
      {.PID = 7, .Image = "/opt/kav/kav", .Signer = "Kaspersky Lab"},
  };
  EXPECT_EQ(
      SecurityNotes(&p),
      (std::vector<SecurityNote>{{.Of = "parent", .Name = "agent", .Signer = "ESET, spol. s r.o.", .Vendor = "ESET"}}));
  EXPECT_EQ(SecurityLines(&p),
            std::vector<std::string>{"Started by agent, which is signed by ESET, spol. s r.o. (ESET, a security "
                                     "company)." +
                                     kClosing});

  // The program's own valid signature, and a signed hosted payload; an
  // invalid signature names no vendor.
  p.Signature = {.Signed = true, .Valid = true, .Signer = "Kaspersky Lab"};
  p.Hosted = Hosted{.Kind = "com",
                    .Path = "/x",
                    .Signature = provenance::Result{.Signed = true, .Valid = true, .Signer = "Sophos Ltd"}};
  // The order is the program itself, then the payload, then the parent.
  const auto lines = SecurityLines(&p);
  // ASSERT stops the test here, because indexing a shorter list below would read past its end.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "This program is signed by Kaspersky Lab (Kaspersky, a security company).");
  EXPECT_EQ(lines[1], "The DLL it ran is signed by Sophos Ltd (Sophos, a security company).");
  EXPECT_EQ(lines[2], "Started by agent, which is signed by ESET, spol. s r.o. (ESET, a security company)." + kClosing);
  // The hosted kind "com" is told as a DLL, and "script" keeps its own word.
  EXPECT_EQ(SecurityNotes(&p)[1].Noun, "dll");

  p.Hosted->Kind = "script";
  EXPECT_EQ(SecurityNotes(&p)[1].Noun, "script");
  p.Hosted->Bait = "ssh";  // the decoy itself is no payload
  // The payload note is gone, which leaves the program and the parent.
  EXPECT_EQ(SecurityNotes(&p).size(), 2u);
  // The signer still reads Kaspersky Lab, yet the note about the program goes away with the valid
  // flag, and the parent's remains.
  p.Signature.Valid = false;
  EXPECT_EQ(SecurityNotes(&p).size(), 1u);
}

// The app and the notices read the steps and notes as JSON: keys as named,
// empty members left out, and read back to the same records.
TEST(Wording, StepsAndNotesStoredForm) {
  const std::vector<ChainStep> steps = {{.PID = 1, .Ended = true}, {.Name = "zsh", .PID = 812}, {.Name = "evil"}};
  const std::vector<SecurityNote> notes = {
      {.Of = "program", .Signer = "Kaspersky Lab", .Vendor = "Kaspersky"},
      {.Of = "payload", .Noun = "dll", .Signer = "Sophos Ltd", .Vendor = "Sophos"},
      {.Of = "parent", .Name = "agent", .Signer = "ESET, spol. s r.o.", .Vendor = "ESET"},
      {.Of = "program"},  // signer and vendor are written even when empty
  };
  const std::string stepsJSON = R"([{"pid":1,"ended":true},{"name":"zsh","pid":812},{"name":"evil"}])";
  const std::string notesJSON =
      R"([{"of":"program","signer":"Kaspersky Lab","vendor":"Kaspersky"},)"
      R"({"of":"payload","noun":"dll","signer":"Sophos Ltd","vendor":"Sophos"},)"
      R"({"of":"parent","name":"agent","signer":"ESET, spol. s r.o.","vendor":"ESET"},)"
      R"({"of":"program","signer":"","vendor":""}])";
  // Compared as text, so the order of the keys and the compact form are pinned along with the
  // values.
  EXPECT_EQ(jsonf::Dump(jsonf::Codec<std::vector<ChainStep>>::Put(steps), -1), stepsJSON);
  EXPECT_EQ(jsonf::Dump(jsonf::Codec<std::vector<SecurityNote>>::Put(notes), -1), notesJSON);

  std::vector<ChainStep> stepsBack;
  ASSERT_TRUE(jsonf::Codec<std::vector<ChainStep>>::Get(*jsonf::Parse(stepsJSON), stepsBack, "steps"));
  EXPECT_EQ(stepsBack, steps);
  std::vector<SecurityNote> notesBack;
  // Keys match without regard to case on reading, as in every stored record.
  ASSERT_TRUE(jsonf::Codec<std::vector<SecurityNote>>::Get(
      *jsonf::Parse(notesJSON.substr(0, notesJSON.size() - 1) + R"(,{"OF":"parent","Signer":"x","vendor":"y"}])"),
      notesBack, "notes"));
  // The four notes above plus the one spliced in where the closing bracket was cut off.
  auto want = notes;
  want.push_back({.Of = "parent", .Signer = "x", .Vendor = "y"});
  EXPECT_EQ(notesBack, want);
}

TEST(Wording, MineLines) {
  EXPECT_TRUE(Mine{}.Lines().empty());
  // The pool gets no line of its own: three fields are set and two lines come out.
  EXPECT_EQ((Mine{.Pool = "p", .Wallet = "w", .Agent = "xmrig"}.Lines()),
            (std::vector<std::string>{"Wallet it mines for: w", "Miner: xmrig"}));
}

}  // namespace
}  // namespace qvl::alerts
