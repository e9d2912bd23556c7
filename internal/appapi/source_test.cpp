// The view source, the shield's view and the action runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "appapi/views.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "config/secrets.h"
#include "paths/paths.h"

namespace qvl::appapi {
namespace {

using testutil::TempDir;
using testutil::WriteText;

// Checks three things: loading a Source from files, the shield's view computed from it, and the
// action runner. The load test redirects paths::Root to a temporary folder and adds files step by
// step, so its later checks build on what was saved earlier. The view tests use no files and fill
// a Source in memory through ShieldCase. Most runner tests drive Act through Played, which passes
// scripted lines to the callback as if a program had printed them; others overlap two actions with
// a second thread or start a real shell script.
TEST(Source, LoadReadsEveryFileFresh) {
  TempDir tmp;
  // The lambda refers to tmp, which is declared first and so outlives the override.
  Override root(paths::Root, [&] { return tmp.Path(); });
  auto none = Load("v0.11.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "QVL is not installed (run `qvl install`)");

  auto cfg = config::Defaults();
  ASSERT_TRUE(config::SaveConfig(cfg));
  ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
    s.ServiceVersion = "v0.10.3";
    return Ok();
  }));
  auto dev = Load("dev");
  ASSERT_TRUE(dev) << dev.error().Text();
  // "dev" isn't a release version, so the version the service recorded in the state is shown, and
  // updating is off.
  EXPECT_EQ(dev->Version, "v0.10.3");
  EXPECT_FALSE(dev->Updatable);
  EXPECT_TRUE(dev->Config && dev->State);
  // Files that were not written yet leave their parts empty instead of failing the load, unlike
  // the missing settings above.
  EXPECT_FALSE(dev->Activity);
  EXPECT_FALSE(dev->ServiceRunning);
  EXPECT_TRUE(dev->Plan.empty());
  EXPECT_FALSE(dev->ClipboardSupported || dev->MinersSupported || dev->TraySupported);
  // The shield's data is present even with nothing on disk; its index is merely empty.
  ASSERT_TRUE(dev->Shield);
  EXPECT_TRUE(dev->Shield->Index.empty());

  config::Secrets sec;
  sec.Phone.Kind = "ntfy";
  ASSERT_TRUE(config::SaveSecrets(sec));
  activity::Log log;
  log.Add(Now(), 1, 0);
  ASSERT_TRUE(activity::Save(activity::File(), log));
  auto rel = Load(" v0.11.0 ");
  ASSERT_TRUE(rel);
  // The version keeps the caller's text, spaces included, and still counts as updatable.
  EXPECT_EQ(rel->Version, " v0.11.0 ");
  EXPECT_TRUE(rel->Updatable);
  EXPECT_EQ(rel->PhoneVia, "ntfy");
  EXPECT_TRUE(rel->Secrets);
  EXPECT_TRUE(rel->Activity);
  // A beta of the next patch is newer than the current release, because the patch number is
  // compared first.
  EXPECT_TRUE(rel->Newer("v0.11.0", "v0.11.1-beta.1"));

  // A damaged settings file fails the load with the settings' own error.
  WriteText(paths::ConfigFile(), "{");
  EXPECT_FALSE(Load("dev"));
}

// ---- the shield's view ----------------------------------------------------------

struct ShieldCase {
  // Each case starts from default settings, an empty state and a supported shield with two
  // categories on, and changes just what it is about.
  Source src;
  ShieldCase() {
    // A fixed moment instead of the real clock, so pauses and day changes come out the same on
    // each run.
    src.Now = Time::Date(2026, 5, 6, 12, 0, 0).Local();
    src.Config = config::Defaults();
    src.State = config::State{};
    src.Shield = ShieldData{};
    src.Shield->Supported = true;
    src.Config->VirOzurav.On = true;
    src.Config->VirOzurav.Categories = {"malware", "ads"};
  }
  void health(bool ok, std::string detail) {
    // The failing "Other" line comes first on purpose: a view that took the first line, or any
    // failing one, instead of the one named VirOzurav would report "x".
    src.State->Health = {{"Other", false, "x"}, {"VirOzurav", ok, std::move(detail)}};
  }
  // Gives the date in local time, matching Now, so the day comparison holds in whichever time zone
  // the tests run.
  std::string today() const {
    const Civil c = src.Now.Local().Fields();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(c.year), c.month, c.day);
    return buf;
  }
};

TEST(VirOzuravView, OnFilteringAndProblem) {
  // The problem expected when the shield is on but not filtering and no health line gives a
  // reason.
  const std::string kStarting = "starting up: the block lists are downloading";
  struct {
    std::string name;
    bool supported, engaged, has_line, line_ok;
    std::string detail;
    bool on, filtering;
    std::string problem;
  } cases[] = {
      {"unsupported", false, true, false, true, "", false, false, ""},
      {"held, no line", true, true, false, true, "", true, true, ""},
      {"held, line ok", true, true, true, true, "", true, true, ""},
      {"not held, no line", true, false, false, true, "", true, false, kStarting},
      {"line says why", true, true, true, false, "not filtering: the port is taken", true, false, "the port is taken"},
      {"line says nothing", true, true, true, false, "not filtering: ", true, false, kStarting},
      {"line without prefix", true, false, true, true, "odd", true, false, "odd"},
  };
  // The expected problem is the health line's detail without its "not filtering: " prefix. When
  // nothing follows the prefix the starting text takes its place, and a detail without the prefix,
  // like "odd", is shown as it stands.
  for (const auto& c : cases) {
    ShieldCase s;
    s.src.Shield->Supported = c.supported;
    if (!c.supported) s.src.Shield->Why = "VirOzurav needs macOS's scutil, which isn't on this Mac";
    s.src.Shield->Engaged = c.engaged;
    // Without a line the state has no health entries, and whether the shield is engaged then
    // decides between filtering and starting up.
    if (c.has_line) s.health(c.line_ok, c.detail);
    auto v = s.src.VirOzurav();
    EXPECT_EQ(v.on, c.on) << c.name;
    EXPECT_EQ(v.filtering, c.filtering) << c.name;
    EXPECT_EQ(v.problem, c.problem) << c.name;
    // Why is set just for the unsupported case, so an empty reason must go together with support.
    EXPECT_EQ(v.why.empty(), c.supported) << c.name;
  }
}

TEST(VirOzuravView, ListsCountsAndRecent) {
  ShieldCase s;
  s.src.Shield->Engaged = true;
  auto& idx = s.src.Shield->Index;
  const Time older = Time::Date(2026, 5, 1, 0, 0, 0), newer = Time::Date(2026, 5, 3, 0, 0, 0);
  // The entries differ in what they lack: one is complete, one has an error, one has no fetch time
  // and one belongs to a category that is off.
  idx["pellwin-tif"] = {.Count = 100, .Fetched = newer};
  idx["pellwin-fake"] = {.Count = 20, .Fetched = older, .LastError = "mirror down"};
  idx["pellwin-multi"] = {.Count = 7};  // never fetched: no time
  idx["pellwin-nsfw"] = {.Count = 1000, .Fetched = newer};  // adult is off: not in the total
  auto& st = s.src.Shield->Stats;
  st.Day = s.today();
  // Social media has blocks although it isn't among the chosen categories, so the summary must
  // count it without calling it on.
  st.Blocked = {{"malware", 5}, {"ads", 9}, {"social", 5}};
  st.BlockedTotal = 19;
  st.Answered = 40;
  st.UpstreamAvgMs = 12.5;
  // The older block comes first here, while the view is expected to list the newest first. The
  // names hold capitals and a space to show how they are cleaned for display.
  st.Recent = {{older, "Old.Example.com", "example.com", "ads", 1}, {newer, "Bad Name", "", "malware", 3}};
  // The pause ended a minute before Now, so the view must treat it as no pause.
  s.src.Config->VirOzurav.PausedUntil = s.src.Now.Add(-std::chrono::minutes(1));

  auto v = s.src.VirOzurav();
  // 100 + 20 + 7 names from the lists in use; the 1000 of the list that is off would make it 1127.
  EXPECT_EQ(v.names, 127);
  ASSERT_EQ(v.lists.size(), 8u);
  // The first list shows the facts of pellwin-fake: the older of the two fetch times, and its
  // error.
  EXPECT_EQ(v.lists[0].updated, older);
  EXPECT_EQ(v.lists[0].problem, "mirror down");
  // pellwin-multi was never fetched, so its list has no time, and the JSON below must leave the
  // member out.
  EXPECT_TRUE(v.lists[1].updated.IsZero());
  EXPECT_TRUE(v.pausedUntil.IsZero());
  auto j = nlohmann::json::parse(v.JSON());
  EXPECT_EQ(j["allow"], nlohmann::json::array());
  // nlohmann::json sorts object keys, so the dump is alphabetical whatever order the view wrote
  // them in.
  EXPECT_EQ(j["today"].dump(), R"({"answered":40,"avgMs":12.5,"blocked":19})");
  // "Bad Name" is lowercased and its space becomes a question mark. It is first because it is the
  // newer block.
  EXPECT_EQ(j["recent"][0]["name"], "bad?name");
  // The second block has an empty listed name, which is left out instead of written as an empty
  // text.
  EXPECT_FALSE(j["recent"][0].contains("listed"));
  EXPECT_EQ(j["recent"][1]["name"], "old.example.com");
  EXPECT_FALSE(j.contains("pausedUntil"));
  EXPECT_EQ(j["lists"][0]["updated"], older.RFC3339());
  EXPECT_FALSE(j["lists"][1].contains("updated"));
  EXPECT_EQ(j["source"], "Pellwin's DNS blocklists (https://github.com/pellwin/dns-blocklists, GPL-3.0)");
  EXPECT_EQ(j["maxAllow"], 500);

  auto sum = nlohmann::json::parse(s.src.virOzuravSummary().JSON());
  // Categories are ordered by count, 9 before 5, and the two with 5 come as malware, then social.
  // lists is 2 because malware and ads are chosen, even though three categories have blocks.
  EXPECT_EQ(sum.dump(),
            R"({"blockedToday":19,"byCategory":[{"count":9,"id":"ads","label":"Ads & trackers"},)"
            R"({"count":5,"id":"malware","label":"Malware, phishing & scams"},)"
            R"({"count":5,"id":"social","label":"Social media"}],"filtering":true,"lists":2,"on":true,"paused":false,)"
            R"("supported":true})");

  // Statistics of another day: today's counts are zero, the recent blocks stay.
  s.src.Shield->Stats.Day = "2026-05-05";
  auto y = s.src.VirOzurav();
  // The stored day is now the one before Now, so its 19 blocks must not be shown as today's.
  EXPECT_EQ(y.today.blocked, 0);
  EXPECT_EQ(y.lists[1].blockedToday, 0);
  EXPECT_EQ(y.recent.size(), 2u);

  auto facts = y.WhatsNewFacts();
  EXPECT_TRUE(facts.Supported && facts.On);
  ASSERT_EQ(facts.Lists.size(), 8u);
  // The second list is ads, one of the two chosen categories; the third isn't chosen and must be
  // off.
  EXPECT_EQ(facts.Lists[1].label, "Ads & trackers");
  EXPECT_TRUE(facts.Lists[1].on);
  EXPECT_FALSE(facts.Lists[2].on);

  // Absent settings and facts: the defaults, a shield that is off.
  Source bare;
  bare.Now = s.src.Now;
  auto b = bare.VirOzurav();
  // A Source with nothing but a time must neither fail nor claim support, and still lists all
  // eight categories.
  EXPECT_FALSE(b.supported || b.on || b.filtering);
  EXPECT_EQ(b.lists.size(), 8u);
}

}  // namespace
}  // namespace qvl::appapi

// ---- the action runner ------------------------------------------------------------

namespace qvl::appapi {
namespace {

// An Actor whose Remote plays back the given output lines, then returns `end`.
struct Played {
  Actor a;
  std::vector<std::string> lines;
  Status end = Ok();
  Played() {
    // The lambda reads lines and end when it is called, so a test can change them between two
    // calls of Act. It holds this, so a Played must not be copied or moved: the new Remote would
    // still play the old object's lines.
    a.Remote = [this](Deadline, const std::string&, const std::string&, const std::string&, const LineFn& line) {
      for (const auto& l : lines) line(l);
      return end;
    };
  }
};

TEST(Actor, OutputLinesBecomeOneResult) {
  const std::string ev = R"({"event":"step","text":"Checking","time":"2026-01-01T00:00:00Z"})";
  std::vector<std::string> plain25;
  // Five more than the cap of 20, so the expected message must stop at p19.
  for (int i = 0; i < 25; ++i) plain25.push_back("p" + std::to_string(i));
  std::string first20;
  for (int i = 0; i < 20; ++i) first20 += (i ? " p" : "p") + std::to_string(i);
  struct {
    std::string name;
    std::vector<std::string> lines;
    Status end;
    std::string want;  // the result as the page reads it
    // The number of events includes the closing "done" one, which Act adds just after a result
    // line was parsed. A step plus a result gives 2, a result alone 1, and a run without a usable
    // result 0.
    size_t events;
  } cases[] = {
      {"one result", {"", ev, std::string("  ") + R"({"ok":true,"message":"Done\nmore","details":{"n":1}})"}, Ok(),
       R"({"ok":true,"message":"Done\nmore","details":{"n":1}})", 2},
      {"the last result wins", {R"({"ok":false,"message":"first"})", R"({"ok":true,"message":"second"})"}, Ok(),
       R"({"ok":true,"message":"second"})", 1},
      {"a broken line replaces it", {R"({"ok":true,"message":"x"})", "{not json"}, Ok(),
       R"({"ok":false,"message":"QVL didn't answer as expected"})", 0},
      {"an empty event is a result line", {R"({"event":"","ok":true,"message":"m"})"}, Ok(),
       R"({"ok":true,"message":"m"})", 1},
      {"no ok", {R"({"message":"m"})"}, Ok(), R"({"ok":false,"message":"QVL didn't answer as expected"})", 0},
      {"details null", {R"({"ok":true,"message":"m","details":null})"}, Ok(), R"({"ok":true,"message":"m"})", 1},
      {"25 plain lines", plain25, Ok(), R"({"ok":false,"message":"QVL didn't answer as expected: )" + first20 + "\"}", 0},
      {"run error, no output", {}, Fail("exit status 2"),
       R"x({"ok":false,"message":"QVL didn't answer as expected (exit status 2)"})x", 0},
      {"a result counts despite the error", {R"({"ok":true,"message":"m"})"}, Fail("cut"), R"({"ok":true,"message":"m"})",
       1},
      {"refused", {"ignored"}, Fail(Wrap(Error::Refusal("no alert 20260101-120000-abcd"), "act")),
       R"({"ok":false,"message":"no alert 20260101-120000-abcd"})", 0},
  };
  for (auto& c : cases) {
    // A new Actor for each case keeps events and kind from carrying over.
    Played p;
    p.lines = c.lines;
    p.end = c.end;
    auto r = p.a.Act("test", "", "");
    EXPECT_EQ(r.JSON(), c.want) << c.name;
    auto pr = p.a.Progress();
    EXPECT_FALSE(pr.running) << c.name;
    // The kind stays readable after the action ends, also when it was refused or failed, because
    // running is the one thing reset at the end.
    EXPECT_EQ(pr.kind, "test") << c.name;
    EXPECT_EQ(pr.events.size(), c.events) << c.name;
  }
  Played p;
  p.lines = {ev, R"({"ok":true,"message":"All good\nsecond line"})"};
  (void)p.a.Act("test", "", "");
  auto pr = p.a.Progress();
  ASSERT_EQ(pr.events.size(), 2u);
  EXPECT_EQ(pr.events[0].text, "Checking");
  EXPECT_EQ(pr.events[1].event, "done");
  // The done event carries the first line of the message; "second line" stays in the result alone.
  EXPECT_EQ(pr.events[1].text, "All good");
  EXPECT_TRUE(pr.JSON().starts_with(R"({"running":false,"kind":"test","events":[{"event":"step","text":"Checking",)"));

  // Remote mode bounds the ID and argument before anything is sent.
  p.lines = {R"({"ok":true,"message":"m"})"};
  // One byte over the limit is refused and exactly 8192 bytes pass, so the bound is inclusive.
  EXPECT_EQ(p.a.Act("ignore-add", "", std::string(8193, 'a')).message, "ignore-add: too long");
  EXPECT_TRUE(p.a.Act("ignore-add", "", std::string(8192, 'a')).ok);
}

TEST(Actor, KeysLinksAndTheTopicStayPrivate) {
  Played p;
  // The program's own message "k" must vanish as well, since the result for the page is written
  // from scratch.
  p.lines = {R"({"ok":true,"message":"k","details":{"address":"1Abc","coin":"BTC","key":"SECRET","how":"Import it."}})"};
  auto k = p.a.Act("clipboard-key", "1Abc", "");
  EXPECT_EQ(k.JSON(),
            R"({"ok":true,"message":"The key is shown in a window of its own. Anyone with it can take what's sent to )"
            R"(that address: don't share it.","details":{"address":"1Abc","coin":"BTC","shown":true}})");
  ASSERT_TRUE(k.Private);
  // The private text is the one place where the key appears; the details above hold just the
  // address, the coin and the shown flag.
  EXPECT_EQ(k.Private->Text,
            "Bait address 1Abc (BTC)\n\nPrivate key:\nSECRET\n\nImport it.\nAnyone with this key can take what's there: "
            "don't share it.");
  // The program reports success, but without a key there is nothing to show, so the action must
  // turn into a failure.
  p.lines = {R"({"ok":true,"message":"k","details":{"address":"1Abc"}})"};
  EXPECT_EQ(p.a.Act("clipboard-key", "1Abc", "").JSON(),
            R"({"ok":false,"message":"QVL didn't give the key back as expected."})");
  p.lines = {R"({"ok":false,"message":"no such address","details":{"key":"x"}})"};
  EXPECT_EQ(p.a.Act("clipboard-key", "1Abc", "").JSON(), R"({"ok":false,"message":"no such address","details":{"key":"x"}})");

  // The links occur both in the message and in the details. The message loses the line that holds
  // one, and the details are replaced by the count 2.
  p.lines = {R"({"ok":true,"message":"Removed.\nTurn off https://canary.example/a\nBye","details":)"
             R"({"canaryLinks":["https://canary.example/a","https://canary.example/b"]}})"};
  auto u = p.a.Act("uninstall", "", "");
  EXPECT_EQ(u.JSON(),
            R"({"ok":true,"message":"Removed.\nBye\nYour canary tokens' links are shown in a window of their own: )"
            R"(open each to turn its token off.","details":{"canaryLinks":2,"shown":true}})");
  ASSERT_TRUE(u.Private);
  EXPECT_NE(u.Private->Text.find("\n\nhttps://canary.example/a\nhttps://canary.example/b\n\nAnyone"), std::string::npos);
  // With no canaryLinks the other details are dropped too, while ok and the message pass through.
  p.lines = {R"({"ok":false,"message":"Half done","details":{"other":1}})"};
  EXPECT_EQ(p.a.Act("uninstall", "", "").JSON(), R"({"ok":false,"message":"Half done"})");

  // The built-in reveal answers from the secrets, for ntfy only.
  Actor bare;
  // No Secrets function is set yet, which must give an answer instead of a call through an empty
  // function.
  EXPECT_EQ(bare.Act("phone-reveal", "", "").message, "not available");
  config::Secrets sec;
  // The lambda refers to sec, so the changes to sec further down show up in the following calls.
  bare.Secrets = [&]() -> Result<config::Secrets> { return sec; };
  // The ID is refused before the secrets are asked for.
  EXPECT_EQ(bare.Act("phone-reveal", "x", "").message, "phone-reveal takes no ID or argument");
  // No phone channel is set in sec at this point, and that gets the same answer as a channel that
  // isn't ntfy.
  EXPECT_EQ(bare.Act("phone-reveal", "", "").message,
            "Only an ntfy topic can be shown (the rest are passwords: type them again to change them).");
  sec.Phone.Kind = "ntfy";
  sec.Phone.Ntfy = {"https://ntfy.example.org/", "qvl-topic", "tok"};
  auto t = bare.Act("phone-reveal", "", "");
  EXPECT_EQ(t.JSON(), R"({"ok":true,"message":"Your ntfy topic is shown in a window of its own.","details":{"shown":true}})");
  ASSERT_TRUE(t.Private);
  // The server was stored with a trailing slash and is shown without it.
  EXPECT_TRUE(t.Private->Text.starts_with("Topic: qvl-topic\nServer: https://ntfy.example.org\n\nIn the ntfy app"));
  bare.Secrets = []() -> Result<config::Secrets> { return Fail("open secrets.json: permission denied"); };
  EXPECT_EQ(bare.Act("phone-reveal", "", "").message,
            "QVL couldn't read its secrets file: open secrets.json: permission denied");
}

TEST(Actor, OneActionAtATimeAndTimeLimits) {
  Actor a;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  // Prints one event and two plain lines, signals that it has started, then blocks until released.
  // The "slow" kind also gives up at the deadline, which the time limit check needs; the other
  // kinds wait for the release alone.
  a.Remote = [&](Deadline deadline, const std::string& kind, const std::string&, const std::string&,
                 const LineFn& line) -> Status {
    line(R"({"event":"step","text":"working","time":"2026-01-01T00:00:00Z"})");
    line("a");
    line("b");
    std::unique_lock l(m);
    started = true;
    cv.notify_all();
    if (kind == "slow") {
      // Waiting lets go of m, so the main thread can see started and later set release.
      cv.wait_until(l, deadline, [&] { return release; });
      return release ? Ok() : Fail("context deadline exceeded");
    }
    cv.wait(l, [&] { return release; });
    line(R"({"ok":true,"message":"finished"})");
    return Ok();
  };
  a.Reveal = [] { return ActionResult{.ok = true, .message = "revealed"}; };
  ActionResult first;
  std::thread t([&] { first = a.Act("test", "", ""); });
  {
    // Waits until the first action is inside Remote and so holds the run lock. Without this the
    // second Act might get the lock first and the busy answer would not come.
    std::unique_lock l(m);
    cv.wait(l, [&] { return started; });
  }
  EXPECT_TRUE(a.Progress().running);
  EXPECT_EQ(a.Act("kill", "20260101-120000-abcd", "").message,
            "QVL is still busy with the last thing you asked. Try again in a moment.");
  // The reveal is answered while the first action still runs, because it doesn't need the run
  // lock.
  EXPECT_EQ(a.Act("phone-reveal", "", "").message, "revealed");
  // Neither the refused kill nor the reveal may replace the kind of the action in progress.
  EXPECT_EQ(a.Progress().kind, "test");
  // Just the step event counts; "a" and "b" are plain lines and don't show as progress.
  EXPECT_EQ(a.Progress().events.size(), 1u);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // first is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first.message, "finished");

  // The limit passes after a few plain lines.
  release = false;
  // Replaces the 120 seconds that "slow" would get from Limit, so the wait ends after 30
  // milliseconds. Act then finds the deadline passed and adds the plain lines to its message.
  a.LimitFor = [](std::string_view) { return std::chrono::milliseconds(30); };
  EXPECT_EQ(a.Act("slow", "", "").message, "QVL took too long to answer: a b");
  EXPECT_EQ(Actor::Limit("undo-restore"), std::chrono::seconds(7200));
  EXPECT_EQ(Actor::Limit("kill"), std::chrono::seconds(240));
  // An unknown kind falls through to the default limit.
  EXPECT_EQ(Actor::Limit("anything"), std::chrono::seconds(120));
}

// Without Remote the Actor prepares the command line itself and runs the
// program as a real child process.
TEST(Actor, LocalRunsPrepareAndRunTheProgram) {
  TempDir tmp;
  const std::string cli = tmp / "qvl";
  // The script prints its arguments first in each case, as a plain line. For test it adds an event
  // and a result, for canary it saves its standard input next to itself, and for anything else it
  // exits with status 3 and no result.
  WriteText(cli,
            "#!/bin/sh\n"
            "echo \"args: $*\"\n"
            "case \"$1\" in\n"
            "  test) echo '{\"event\":\"step\",\"text\":\"Testing\",\"time\":\"2026-01-01T00:00:00Z\"}'\n"
            "        echo '{\"ok\":true,\"message\":\"All good\"}' ;;\n"
            "  canary) cat > \"$0.stdin\"; echo '{\"ok\":true,\"message\":\"read\"}' ;;\n"
            "  *) exit 3 ;;\n"
            "esac\n");
  // The script is started as a program of its own, so it needs the execute permission.
  ASSERT_EQ(chmod(cli.c_str(), 0755), 0);
  Actor a;
  a.CLI = cli;
  a.Run = LocalRunner();
  auto r = a.Act("test", "", "");
  EXPECT_EQ(r.JSON(), R"({"ok":true,"message":"All good"})");
  // The step event and the closing done; the "args:" line is plain text and counts as neither.
  EXPECT_EQ(a.Progress().events.size(), 2u);
  auto in = a.Act("canary-on", "", R"({"email":"me@example.com"})");
  EXPECT_EQ(in.message, "read");
  // The argument reaches the child through standard input, and the script's saved copy must match
  // it byte for byte.
  EXPECT_EQ(testutil::ReadText(cli + ".stdin"), R"({"email":"me@example.com"})");
  // With no result line, the answer joins the exit status and the plain output, which also shows
  // the arguments Prepare built for doctor.
  EXPECT_EQ(a.Act("doctor", "", "").message, "QVL didn't answer as expected (exit status 3): args: doctor --json --yes");
  // A refusal of Prepare never starts anything.
  EXPECT_EQ(a.Act("kill", "nonsense", "").message, "not an alert: \"nonsense\"");
  // The refused kill left the progress alone, so it still names the last action that was started.
  EXPECT_EQ(a.Progress().kind, "doctor");
}

}  // namespace
}  // namespace qvl::appapi
