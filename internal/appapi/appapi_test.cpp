/*
 * Checks the service's side of the app from the outside: what a request turns into, and what a
 * view shows. The first half feeds display lookups, ID forms, text checks and Prepare with tables
 * of input and compares the exact command line or refusal sentence. The second half covers version
 * order, existence lookups on disk and the locked view. Tests that touch files first point
 * paths::Root at a temporary folder, so they share no state with each other or with an installed
 * service. Refusal texts are compared word for word, so rewording one means changing its row here.
 */
#include <gtest/gtest.h>

#include "appapi/appapi.h"
#include "base/text.h"
#include "config/config.h"

namespace qvl::appapi {
namespace {

// Well formed with the shortest last group the pattern takes, four characters, so rows using it
// get past the form check.
const std::string kAlert = "20260101-120000-abcd";

// Says yes to every existence test, so a refusal in the command table comes from the form of the
// request and not from a lookup. The four functions are given by position: Alert, Bait, Catalog,
// Rule.
Exists Everything() {
  auto yes = [](std::string_view) { return true; };
  return Exists{yes, yes, yes, yes};
}

// Flattens a result into one comparable string: a refusal gets a "refused: " prefix, and standard
// input follows " <<< " when there is some. Arguments are joined by a space, so "--signer=Acme
// Inc" is one argument although it reads like two.
std::string Line(const Result<Invocation>& r) {
  if (!r) return "refused: " + r.error().Text();
  std::string out = JoinStrings(r->Args, " ");
  if (!r->Stdin.empty()) out += " <<< " + r->Stdin;
  return out;
}

TEST(Display, BaitInfoRules) {
  // An ID with a display row of its own ignores the name passed in.
  auto a = baitInfo("ssh-backup", "whatever it was called");
  EXPECT_EQ(a.Label, "SSH keys");
  EXPECT_EQ(a.Icon, "key");
  EXPECT_EQ(a.Rank, 3);
  struct {
    std::string id, name, label, category;
    int rank;
  } cases[] = {
      {"custom-1", "notes.txt (custom)", "notes.txt", "Custom", 100},
      {"custom-2", " (custom)", "Your bait", "Custom", 100},
      {"custom-3", "", "Your bait", "Custom", 100},
      {"nowhere", "", "Nowhere", "Files", 95},
      {"nowhere", "thing", "Thing", "Files", 95},
  };
  // The custom rows lose their " (custom)" ending first, so custom-2 is left with an empty name
  // and falls back to "Your bait" just as custom-3 does. An unknown ID shows its name, or the ID
  // itself when the name is empty, with a capital first letter.
  for (const auto& c : cases) {
    auto d = baitInfo(c.id, c.name);
    EXPECT_EQ(d.Label, c.label) << c.id;
    EXPECT_EQ(d.Category, c.category) << c.id;
    EXPECT_EQ(d.Rank, c.rank) << c.id;
    EXPECT_EQ(d.Icon, "doc");
  }
  config::Config cfg;
  // Preset names are compared with case, so "Balanced" is no known preset and reads as custom.
  cfg.Preset = "Balanced";
  EXPECT_EQ(presetView(cfg).id, "custom");
  cfg.Preset = "strict";
  EXPECT_EQ(presetView(cfg).says, "On a catch: freeze it, take the Mac offline");
  // Relies on the order alert, balanced, strict; index 2 is strict.
  EXPECT_EQ(presetOptions()[2].says, "Also takes the whole Mac offline.");
}

TEST(Display, Patterns) {
  // The last group is 4 to 8 characters: 4 and 8 pass, 3 and 9 do not.
  EXPECT_TRUE(alertIDPattern("20260101-120000-abcd"));
  EXPECT_TRUE(alertIDPattern("20260101-120000-abcdef01"));
  EXPECT_FALSE(alertIDPattern("20260101-120000-abc"));
  EXPECT_FALSE(alertIDPattern("20260101-120000-abcdef012"));
  // A trailing line break has to fail too, because the whole text must match and not just the line
  // before the break.
  EXPECT_FALSE(alertIDPattern("20260101-120000-abcd\n"));
  EXPECT_FALSE(hex12Pattern("ABCDEF012345"));
  EXPECT_TRUE(hex12Pattern("abcdef012345"));
  // A leading hyphen is refused, so a bait ID can't look like an option on the command line.
  EXPECT_FALSE(baitIDPattern("-x"));
  EXPECT_TRUE(baitIDPattern(std::string(64, 'a')));
  EXPECT_FALSE(baitIDPattern(std::string(65, 'a')));
  EXPECT_TRUE(ValidWallet("0x" + std::string(40, 'a')));
  EXPECT_FALSE(ValidWallet("0x" + std::string(39, 'a')));
  EXPECT_FALSE(ValidWallet("0x" + std::string(40, 'a') + " "));
  EXPECT_TRUE(ValidWallet("bc1q" + std::string(38, 'q')));
  // Has the same length as the accepted address above, 4 + 38 characters, so only the "b" can fail
  // it: that letter is not in the bech32 alphabet.
  EXPECT_FALSE(ValidWallet("bc1q" + std::string(37, 'q') + "b"));
  EXPECT_TRUE(ValidWallet("1BoatSLRHtKNngkdXEeobR76b53LETtpyT"));
}

TEST(Checks, TextAndPaths) {
  // The limit is inclusive: 200 characters pass with a limit of 200.
  EXPECT_TRUE(plainText("x", std::string(200, 'a'), 200));
  // This text is both too long and holds a tab; the expected answer fixes that length is checked
  // before the characters.
  EXPECT_EQ(plainText("the note", std::string(200, 'a') + "\t", 200).error().Text(), "the note is too long");
  EXPECT_EQ(plainText("the publisher", "a\tb", 200).error().Text(),
            "the publisher has a character that can't be in it");
  // U+200B is a zero-width space: valid text that nobody would see in a dialog, so it has a
  // refusal of its own.
  EXPECT_EQ(plainText("the publisher", "a\u200bb", 200).error().Text(), "the publisher has a hidden character");
  // The byte 0xff never occurs in UTF-8, so this is refused as not being text at all.
  EXPECT_EQ(plainText("the publisher", "a\xff", 200).error().Text(), "the publisher isn't text");
  // An empty err means the path is accepted. "/LIBRARY/…" is refused, so the system folders are
  // matched without regard to case. "/tmpfile/x/y" is accepted, so a folder has to match as a
  // whole path part and not as a run of letters such as "/tmp".
  struct {
    std::string path, err;
  } baits[] = {
      {"/Users/you/notes.txt", ""},
      {"/Users/notes.txt", "a bait goes in a folder of yours, like /home/you/Documents/…"},
      {"/Users/you/Documents/", "the file has to end in a file name"},
      {"/Users/you//notes.txt", "the file has an odd part (\"\")"},
      {"/Users/you/../x", "the file has an odd part (\"..\")"},
      {"/Users/you/a*.txt", "the file can't have * or ?"},
      {"Users/you/a.txt", "the file has to be a full path, starting with /"},
      {"/Users/you/a\\b", "the file has a character a path shouldn't have (\\)"},
      {"/LIBRARY/Preferences/x", "a bait can't go in the system's or programs' own folders: somewhere in your home folder"},
      {"/Library/Application Support/Brisvane/Data/x",
       "a bait can't go in the system's or programs' own folders: somewhere in your home folder"},
      {"/tmpfile/x/y", ""},
  };
  for (const auto& c : baits) {
    auto st = CustomBaitPath(c.path);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.path;
  }
  struct {
    std::string pattern, err;
  } patterns[] = {
      {"/usr/local/bin/backup", ""},
      {"**/backup", ""},
      {"/Users/you/a*.txt", ""},
      {"relative/backup", "the program's path has to be a full path, starting with /"},
      {"/usr/bin/*", "the pattern has to name the program (…/backup, not …/*)"},
      {"/usr/bin/ab?", "the pattern has to name the program (…/backup, not …/*)"},
      {"/usr/bin/*up", "the pattern has to name the program (…/backup, not …/*)"},
      {"/usr/bin/.hidden", "the pattern has to name the program (…/backup, not …/*)"},
  };
  for (const auto& c : patterns) {
    auto st = IgnorePattern(c.pattern);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.pattern;
  }
}

TEST(Prepare, CommandLines) {
  // 64 lower-case hex digits, the form undo-restore takes; the same length in capitals is refused
  // in the table.
  const std::string digest(64, 'a');
  // Where a row breaks two rules, its text fixes which check answers first: release with a bad ID
  // and an argument complains of the argument, undo with both complains of the ID. Values are
  // matched exactly, so "Once", "OFF" and "00" are refused. A trailing comma differs by kind:
  // learn-trust sees an empty program and refuses, undo-restore takes it as no flag. IDs and paths
  // follow "--", which ends the options.
  struct {
    std::string kind, id, arg, want;
  } cases[] = {
      {"test", "", "", "test --json --yes"},
      {"kill", kAlert, "", "kill --json --yes -- " + kAlert},
      {"trust", kAlert, "once", "trust --once --json --yes -- " + kAlert},
      {"trust", kAlert, "Once", "refused: trust takes once or nothing, not \"Once\""},
      {"release", "", "", "release --json --yes"},
      {"release", "bad id", "x", "refused: release takes no argument"},
      {"export-ioc", kAlert, "", "export-ioc --downloads --json --yes -- " + kAlert},
      {"step-undo", kAlert, "abcdef012345", "alerts done --undo --json --yes -- " + kAlert + " abcdef012345"},
      {"webhook-delete", kAlert, "999", "ioc webhook-delete --json --yes -- " + kAlert + " 999"},
      {"webhook-delete", kAlert, "1000", "refused: webhook-delete takes the address's number (1 to 999), not \"1000\""},
      {"webhook-delete", kAlert, "0", "refused: webhook-delete takes the address's number (1 to 999), not \"0\""},
      {"kill", "../x", "", "refused: not an alert: \"../x\""},
      {"Kill", kAlert, "", "refused: unknown action \"Kill\""},
      {"phone-reveal", "", "", "refused: unknown action \"phone-reveal\""},
      {"", "", "", "refused: unknown action \"\""},
      {"preset", "", "strict", "preset strict --json --yes"},
      {"preset", "", "--help", "refused: no protection level \"--help\""},
      {"responses", "", R"({"warn":[],"critical":[]})", "preset custom --warn= --critical= --json --yes"},
      {"responses", "", R"({"warn":["kill","kill"]})", "refused: suspicious: kill is there twice"},
      {"responses", "", R"({"critical":["--x"]})", "refused: critical: no action \"--x\""},
      {"responses", "", R"({"warn":[]} {"warn":[]})", "refused: more than one set of settings"},
      {"learn-days", "", "0", "learn --days=0 --json --yes"},
      {"learn-days", "", "00", "refused: learning mode is 0 (off) to 30 days"},
      {"learn-days", "", "31", "refused: learning mode is 0 (off) to 30 days"},
      {"learn-days", "", "-1", "refused: learning mode is 0 (off) to 30 days"},
      {"learn-trust", "", "abcdef012345,", "refused: not a program to trust: \"\""},
      {"ignore-add", "", R"({"path":"/usr/local/bin/backup","signer":"Acme Inc","note":"ok","allowTricks":true})",
       "ignore add --signer=Acme Inc --note=ok --allow-tricks --json --yes -- /usr/local/bin/backup"},
      {"ignore-add", "", R"({"path":"/usr/bin/backup","signer":" a "})",
       "refused: the publisher's name is too short to pin anything"},
      {"agents", "x", "maybe", "refused: agents takes on or off, not \"maybe\""},
      {"undo", "x", "maybe", "refused: undo takes no ID"},
      {"weekly-summary", "", "on", "phone weekly on --json --yes"},
      {"uninstall", "", "purge", "uninstall --purge --from-app --json --yes"},
      {"uninstall", "", "all", "refused: uninstall takes \"\" or purge, not \"all\""},
      {"undo-every", "", "24", "undo set --every=24h --json --yes"},
      {"undo-every", "", "5", "refused: undo-every takes one of [4 2 8 24], not \"5\""},
      {"undo-cap", "", "5", "undo set --cap=5 --json --yes"},
      {"undo-keep", "", "2", "refused: undo-keep takes one of [3 1 7], not \"2\""},
      {"undo-restore", kAlert, digest + ",", "undo restore --plan=" + digest + " --json --yes -- " + kAlert},
      {"undo-restore", kAlert, digest + ",unsure",
       "undo restore --plan=" + digest + " --unsure --json --yes -- " + kAlert},
      {"undo-restore", kAlert, std::string(64, 'A'),
       "refused: undo-restore takes the preview's digest (and ,unsure), not \"" + std::string(64, 'A') + "\""},
      {"virozurav-pause", "", "1440", "virozurav pause 1440 --json --yes"},
      {"virozurav-pause", "", "OFF", "refused: pause is 1 to 1440 minutes, or off"},
      {"virozurav-pause", "", "0", "refused: pause is 1 to 1440 minutes, or off"},
      {"virozurav-list", "ads", "on", "virozurav lists --json --yes -- ads on"},
      {"virozurav-list", "news", "on", "refused: no VirOzurav list \"news\""},
      {"bait-add", "custom-1", "", "refused: not a bait from the catalog: \"custom-1\""},
      {"bait-add-file", "", "/Users/you/Documents/pw.txt", "bait add --file --json --yes -- /Users/you/Documents/pw.txt"},
      {"bait-remove", "ssh-key", "x", "refused: bait-remove takes no argument"},
      {"clipboard-key", "0x" + std::string(40, 'b'), "", "clipboard key --json --yes -- 0x" + std::string(40, 'b')},
      {"clipboard-key", "--help", "", "refused: that isn't a wallet address QVL puts out"},
      {"canary-on", "", R"({"email":"me@example.com"})", R"(canary on --json --yes <<< {"email":"me@example.com"})"},
      {"canary-on", "", R"({"email":"me@example.com","x":1})", "refused: not the settings this takes: unknown field \"x\""},
      {"phone-set", "", R"({"kind":"ntfy","ntfy":{"topic":"abc"},"pushover":{"userKey":"u"}})",
       "refused: these settings are for ntfy but hold another kind's too"},
      {"phone-set", "", R"({"kind":"ntfy","ntfy":{"topic":"abc"},"minTier":"all"})",
       "refused: minTier is info, warn or critical"},
      {"update-channel", "", "nightly", "refused: update-channel takes stable or beta, not \"nightly\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(Prepare(c.kind, c.id, c.arg, Everything())), c.want) << c.kind;

  // The general limit is 8192 characters for the ID and for the argument, and it comes before the
  // kind is looked up: even the unknown "nope" is answered with "too long".
  EXPECT_EQ(Line(Prepare("kill", std::string(8193, 'a'), "", Everything())), "refused: kill: too long");
  EXPECT_EQ(Line(Prepare("nope", "", std::string(8193, 'a'), Everything())), "refused: nope: too long");
  // One slash and 8191 letters make exactly 8192, which passes the general limit and so reaches
  // the path's own, shorter one.
  EXPECT_EQ(Line(Prepare("bait-add-file", "", "/" + std::string(8191, 'a'), Everything())),
            "refused: the file is too long");
  // Absent checks answer no.
  EXPECT_EQ(Line(Prepare("kill", kAlert, "", Exists{})), "refused: no alert " + kAlert);
  // These IDs are well formed, so the refusal comes from the lookup. An empty std::function throws
  // when called, so Prepare has to test each one before using it.
  EXPECT_EQ(Line(Prepare("bait-add", "ssh-key", "", Exists{})), "refused: no bait ssh-key in the catalog");
  EXPECT_EQ(Line(Prepare("ignore-remove", "abcdef012345", "", Exists{})), "refused: no rule abcdef012345");

  // The phone setting reaches the command re-encoded, never as sent.
  auto ps = Prepare("phone-set", "", R"({"kind":"ntfy","ntfy":{"topic":"abcdefghij"},"minTier":"warn"})", Everything());
  // Stops the test on a refusal, since the lines below read the invocation through ps.
  ASSERT_TRUE(ps) << ps.error().Text();
  EXPECT_EQ(JoinStrings(ps->Args, " "), "phone set --json --yes");
  // The space after the colon is the proof of re-encoding: the request above was written without
  // one.
  EXPECT_NE(ps->Stdin.find("\"topic\": \"abcdefghij\""), std::string::npos) << ps->Stdin;
  // The shield's site rule gives the bare host name.
  auto site = Prepare("virozurav-allow", "", "HTTPS://WWW.Example.COM/path?q", Everything());
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_EQ(site->Args.back(), "www.example.com");
}

}  // namespace
}  // namespace qvl::appapi

#include <sys/stat.h>
#include <unistd.h>

#include "appapi/views.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "config/public.h"
#include "config/state.h"
#include "paths/paths.h"

namespace qvl::appapi {
namespace {

TEST(Source, VersionsAndExistence) {
  // Spaces around a version are ignored; the leading "v" and exactly three numbers are required.
  EXPECT_TRUE(parseVersion(" v0.10.3 "));
  EXPECT_TRUE(parseVersion("v1.0.0-beta.12"));
  // Numbers can't have a leading zero, and beta is the one suffix taken: it needs a number that is
  // not 0 and has fewer than seven digits.
  for (const char* bad : {"dev", "1.2.3", "v1.2", "v1.2.3.4", "v01.2.3", "v1.2.3-beta.0", "v1.2.3-beta.1234567",
                          "v1.2.3-beta", "v1.2.3-rc.1"})
    EXPECT_FALSE(parseVersion(bad)) << bad;
  // Newer asks whether the second version is later than the first. A text that is no version, like
  // "dev", gets no for an answer.
  EXPECT_FALSE(Newer("v1.2.3", "v1.2.3"));
  EXPECT_FALSE(Newer("dev", "v9.9.9"));
  EXPECT_TRUE(Newer("v1.2.3-beta.1", "v1.2.3-beta.2"));
  // A release comes after its own betas, yet a beta of the next version comes after the older
  // release.
  EXPECT_TRUE(Newer("v1.2.3-beta.2", "v1.2.3"));
  EXPECT_TRUE(Newer("v1.2.3", "v1.2.4-beta.1"));

  testutil::TempDir tmp;
  // The override's function refers to tmp, so tmp is declared first and outlives it.
  Override root(paths::Root, [&] { return tmp.Path(); });
  const std::string id = "20260101-120000-abcd";
  testutil::WriteText(paths::AlertsDir() + "/real.json", "{}");
  // The link has a valid alert name and leads to a real file, yet it must count as no alert: only
  // a file in its own right is accepted.
  ASSERT_EQ(symlink((paths::AlertsDir() + "/real.json").c_str(), (paths::AlertsDir() + "/" + id + ".json").c_str()), 0);
  EXPECT_FALSE(AlertExists(id));
  // The slash fails the ID form, hence "not an alert"; the next line's ID has the right form but
  // finds nothing usable, hence "no alert".
  EXPECT_EQ(LoadAlert("a/b").error().Text(), "not an alert: \"a/b\"");
  EXPECT_EQ(LoadAlert(id).error().Text(), "no alert " + id);

  ASSERT_TRUE(config::UpdateState([](config::State& st) {
    st.Baits["ssh-key"].Status = "retired";
    st.Baits["aws"].Status = "error";
    return Ok();
  }));
  // A retired bait counts as gone, while one whose status is error is still there and can be acted
  // on.
  EXPECT_FALSE(BaitExists("ssh-key"));
  EXPECT_TRUE(BaitExists("aws"));
  EXPECT_TRUE(InCatalog("aws"));
  // The display tables know ssh-backup, but that alone doesn't make it a bait that can be planted.
  EXPECT_FALSE(InCatalog("ssh-backup"));
}

TEST(Source, LockedView) {
  // 1800000000 is 2027-01-15 08:00:00 UTC, so the heartbeat 300 seconds earlier is the 07:55:00 in
  // the expected text.
  const Time now = Time::Unix(1800000000);
  config::Public p;
  p.Version = "v1.0.0";
  p.Heartbeat = now.Add(-std::chrono::seconds(300));
  p.Baits = 3;
  p.BaitsHealthy = 3;
  // Set to a value other than zero so that the full comparison below shows it is left out of the
  // locked view.
  p.Blocked = 2;
  // Compares the whole text, so an added, renamed or reordered field fails here. The version in
  // the public record wins over the "v0" passed in, and a heartbeat exactly 300 seconds old still
  // counts as running.
  EXPECT_EQ(LockedView(&p, "v0", "", now),
            R"({"schema":1,"mode":"locked","version":"v1.0.0","state":"protected","headline":"Protected",)"
            R"("somethingFrozen":false,"isolated":false,"baits":3,"baitsHealthy":3,"openAlerts":0,)"
            R"("heartbeat":"2027-01-15T07:55:00Z","health":[]})");
  // From here each step changes the same record and keeps the earlier changes. With CutOff not yet
  // given, an open alert alone reads as frozen.
  p.OpenAlerts = 1;
  EXPECT_NE(LockedView(&p, "v0", "", now).find("\"state\":\"frozen\""), std::string::npos);
  // A CutOff given as 0 settles that nothing is frozen, although the alert is still open; leaving
  // it unset is not the same as zero.
  p.CutOff = 0;
  EXPECT_NE(LockedView(&p, "v0", "", now).find("\"state\":\"protected\""), std::string::npos);
  p.Baits = 0;
  EXPECT_NE(LockedView(&p, "v0", "", now).find("\"headline\":\"Needs a look\""), std::string::npos);
  // One second past the limit. Stopped wins over the missing baits set just above.
  p.Heartbeat = now.Add(-std::chrono::seconds(301));
  EXPECT_NE(LockedView(&p, "v0", "", now).find("\"state\":\"stopped\""), std::string::npos);
  // Without a public record the version falls back to the argument, the heartbeat is left out, and
  // a well-formed alert ID is passed along.
  EXPECT_EQ(LockedView(nullptr, "v0", "20260101-120000-abcd", now),
            R"({"schema":1,"mode":"locked","version":"v0","state":"stopped","headline":"Not running",)"
            R"("somethingFrozen":false,"isolated":false,"baits":0,"baitsHealthy":0,"openAlerts":0,"health":[],)"
            R"("alert":"20260101-120000-abcd"})");
  testutil::TempDir tmp;
  Override root(paths::Root, [&] { return tmp.Path(); });
  // A malformed alert ID is dropped from the view and not echoed back.
  EXPECT_EQ(LoadLocked("v0", "../x").find("\"alert\""), std::string::npos);
}

}  // namespace
}  // namespace qvl::appapi
