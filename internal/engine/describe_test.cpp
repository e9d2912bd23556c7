// Alert titles and summaries: each row of the title table, the label and
// verb by kind, and the names of a program that has none.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"

namespace qvl::engine {
namespace {

// Builds the alert the checks start from: process 100 running the given image, and one bait hit.
// Title and Summary are left unset, so whatever a check finds there after describe was put there
// by describe.
alerts::Alert Make(std::string kind, std::string image, std::string access = "read") {
  alerts::Alert a;
  a.Kind = std::move(kind);
  a.Process = alerts::Process{.PID = 100, .Image = std::move(image)};
  a.Baits = {alerts::BaitHit{.ID = "passwords", .Name = "Passwords", .Access = std::move(access)}};
  return a;
}

// Each row starts from the same warn-tier read by "stealer", changes only what its case needs, and
// compares the whole title. A row's wording therefore depends on its own setup plus the defaults
// set in the loop below.
TEST(Describe, TitleTable) {
  testing::FakeOps ops;
  Engine e{ops, 777};
  EngineTestPeer peer{e};
  // Titles show the last path component, so the first path reads "stealer". The second reads
  // "Google Chrome" or the shorter "Chrome", depending on the row.
  const std::string stealer = "/Users/ann/Downloads/stealer", chrome = "/Applications/Google Chrome";
  struct Case {
    const char* name;
    // Takes both by reference, so a row can alter the alert, the verdict or both before describe
    // sees them.
    std::function<void(alerts::Alert&, classify::Verdict&)> setup;
    std::string title;
  };
  const Case cases[] = {
      {"the password trap",
       [](alerts::Alert& a, classify::Verdict& v) {
         a.Kind = "password";
         // The capital is deliberate: the title has it mid-sentence as "your keychain".
         a.Baits[0].Name = "Your keychain";
         v.Tier = config::kCritical;
       },
       "Stealer caught going for your keychain"},
      {"the test reader, whatever it did",
       [](alerts::Alert& a, classify::Verdict& v) {
         a.Kind = "test";
         a.Test = true;
         // Even at the critical tier a test keeps its neutral title, without "Possible stealer".
         v.Tier = config::kCritical;
       },
       "Test detection: stealer read a bait"},
      {"a fake profile taken up",
       [&](alerts::Alert& a, classify::Verdict& v) {
         a.Process->Image = chrome;
         // Host is what sets this row's verdict apart from the next one, where DecoyOwner alone
         // gives the "retiring its decoy" title.
         v.DecoyOwner = v.Host = true;
       },
       "Chrome made a fake profile's folder its own: QVL moved the fake profile"},
      {"the decoy's own app",
       [](alerts::Alert&, classify::Verdict& v) { v.DecoyOwner = true; },
       "stealer is installed: retiring its decoy"},
      {"kept running, cut off",
       [&](alerts::Alert& a, classify::Verdict& v) {
         a.Process->Image = chrome;
         v.KeepRunning = v.Host = true;
         v.Tier = config::kCritical;
         // The closing "its internet is cut" goes with this recorded block; the next row records
         // none and its title ends at the bait.
         a.AddAction(config::kBlockProgram, nullptr, chrome);
       },
       "Something inside your Chrome read a bait: its internet is cut"},
      {"kept running",
       [&](alerts::Alert& a, classify::Verdict& v) {
         a.Kind = "write";
         a.Process->Image = chrome;
         // Neither Host nor a critical tier is set here, so KeepRunning alone is enough for the
         // "Something inside your" wording.
         v.KeepRunning = true;
       },
       "Something inside your Chrome changed a bait"},
      {"a throwaway browser copy",
       [&](alerts::Alert& a, classify::Verdict& v) {
         a.Process->Image = chrome;
         // Accounts for "that exited at once" in the title; the next row leaves it unset and says
         // just "a copy of it".
         a.Process->Exited = true;
         v.Host = true;
         v.Tier = config::kCritical;
       },
       "Possible stealer inside Chrome: a copy of it that exited at once read your bait"},
      {"a browser copy",
       [&](alerts::Alert& a, classify::Verdict& v) {
         a.Kind = "delete";
         a.Process->Image = chrome;
         v.Host = true;
         v.Tier = config::kCritical;
       },
       "Possible wiper or ransomware inside Chrome: a copy of it deleted your bait"},
      {"a warn host stays by its tier",
       [&](alerts::Alert& a, classify::Verdict& v) {
         a.Process->Image = chrome;
         // The tier stays at warn, so Host alone brings no "Possible stealer inside" wording, and
         // the program keeps its full name.
         v.Host = true;
       },
       "Google Chrome read a bait"},
      {"critical read", [](alerts::Alert&, classify::Verdict& v) { v.Tier = config::kCritical; },
       "Possible stealer: stealer read your bait"},
      {"critical write",
       [](alerts::Alert& a, classify::Verdict& v) {
         a.Kind = "write";
         v.Tier = config::kCritical;
       },
       "Possible ransomware: stealer changed your bait"},
      {"critical delete",
       [](alerts::Alert& a, classify::Verdict& v) {
         a.Kind = "delete";
         v.Tier = config::kCritical;
       },
       "Possible wiper or ransomware: stealer deleted your bait"},
      {"warn", [](alerts::Alert&, classify::Verdict&) {}, "stealer read a bait"},
      {"info", [](alerts::Alert&, classify::Verdict& v) { v.Tier = config::kInfo; },
       "stealer read a bait (looks legitimate)"},
      {"no process", [](alerts::Alert& a, classify::Verdict&) { a.Process.reset(); }, "QVL read a bait"},
      {"no image", [](alerts::Alert& a, classify::Verdict&) { a.Process->Image.clear(); },
       "unknown process read a bait"},
      {"a trap kind takes its own title",
       [](alerts::Alert& a, classify::Verdict& v) {
         // Kind is still "read" from Make: the access of the first bait hit selects this title.
         a.Baits[0].Access = "swap";
         v.Tier = config::kCritical;
       },
       "Clipper caught: stealer swapped a wallet address on your clipboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::Alert a = Make("read", stealer);
    classify::Verdict v;
    v.Tier = config::kWarn;
    // Two reasons, so that the summary check proves only the first is used.
    v.Reasons = {"first", "second"};
    // Runs after the defaults, so a row's own tier replaces warn.
    c.setup(a, v);
    peer->describe(a, v);
    EXPECT_EQ(a.Title, c.title);
    EXPECT_EQ(a.Summary, "first");
  }

  // Kept out of the table because the loop gives every verdict reasons.
  alerts::Alert a = Make("read", stealer);
  classify::Verdict none;
  none.Tier = config::kWarn;
  peer->describe(a, none);
  EXPECT_EQ(a.Summary, "") << "no reasons: the summary stays as it was";
}

}  // namespace
}  // namespace qvl::engine
