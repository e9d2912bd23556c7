// The flight recorder's part of the service on a temporary data root: the
// store sync and its health line, the network record's task, the autopsy run
// with the service's inputs and its notice.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "autopsy/record.h"
#include "baits/home_test.h"
#include "baits/stores.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "paths/paths.h"
#include "service/server.h"

namespace qvl::service {
namespace {

using namespace std::chrono_literals;

config::UserInfo personAt(const std::string& home) { return baits::PersonAt(home, "54321", "ann"); }

// A server on a data root of its own, whose person has one real store (SSH
// keys) and whose event reader the test plays.
struct Recorder : ::testing::Test {
  testutil::TempDir dir;
  Override<decltype(paths::Root)> root{paths::Root, [this] { return dir.Path() + "/data"; }};
  Override<decltype(hooks::Sleep)> nap{hooks::Sleep, [](std::chrono::nanoseconds) {}};
  std::unique_ptr<server> s;
  WatchState reader;
  std::mutex readerMu;

  void SetUp() override {
    std::filesystem::create_directories(paths::DataDir());
    std::filesystem::create_directories(dir.Path() + "/home/.ssh");
    testutil::WriteText(dir.Path() + "/home/.ssh/id_rsa", "key");
    s = std::make_unique<server>(false);
    s->watchState = [this] {
      std::lock_guard g(readerMu);
      return reader;
    };
    Settings([](config::Config&) {});
  }
  void TearDown() override { s.reset(); }

  void Settings(const std::function<void(config::Config&)>& change) {
    config::Config c = config::Defaults();
    c.User = personAt(dir.Path() + "/home");
    change(c);
    s->mu.lock()->cfg = std::make_shared<const config::Config>(c);
  }
  void Reader(bool running, std::optional<Error> err = std::nullopt) {
    std::lock_guard g(readerMu);
    reader = WatchState{running, Now().Add(-5s), std::move(err)};
  }
  std::vector<std::pair<std::string, bool>> Health(std::string* text = nullptr) {
    std::vector<std::pair<std::string, bool>> lines;
    s->recorderHealth([&](std::string_view name, bool ok, std::string_view t) {
      lines.emplace_back(std::string(name), ok);
      if (text) *text = t;
    });
    return lines;
  }
  const recorder::Coverage* Cover(const recorder::Result& r, std::string_view id) {
    for (const auto& c : r.Stores)
      if (c.Store == id) return &c;
    return nullptr;
  }
};

TEST_F(Recorder, HealthLinesAndStoreCoverage) {
  std::string text;
  // Switched off: ok, and the record stopped with the reason.
  Settings([](config::Config& c) { c.NoRecorder = true; });
  Reader(true);
  s->syncRecorderNow(config::State{});
  EXPECT_EQ(Health(&text), (std::vector<std::pair<std::string, bool>>{{"Flight recorder", true}}));
  EXPECT_EQ(text, "off (turn it on `qvl recorder on`): after a catch, QVL can't say whether the program had been at "
                  "your real data");
  EXPECT_TRUE(s->rec.Stores().empty());

  // On, the reader down: every present store not watched, with the reader's
  // last error; stores without folders absent.
  Settings([](config::Config&) {});
  Reader(false, Error::New("Operation not permitted"));
  s->syncRecorderNow(config::State{});
  ASSERT_FALSE(s->rec.Stores().empty());
  EXPECT_EQ(Health(&text), (std::vector<std::pair<std::string, bool>>{{"Flight recorder", false}}));
  // Present: the SSH keys, and the credentials file's folder (the home).
  EXPECT_EQ(text, "on, watching 0 of the 2 places your passwords, cookies, wallets and keys are kept (it never alerts "
                  "on its own)");
  const auto down = s->rec.Query(recorder::Query{{}, Now().Add(-1min), Now().Add(1min)});
  ASSERT_NE(Cover(down, "ssh"), nullptr);
  EXPECT_FALSE(Cover(down, "ssh")->Watched);
  EXPECT_EQ(Cover(down, "ssh")->Why, "eslogger isn't running: Operation not permitted");
  for (const auto& st : s->rec.Stores()) {
    if (!st.Dirs().empty()) continue;
    ASSERT_NE(Cover(down, st.ID), nullptr);
    EXPECT_TRUE(Cover(down, st.ID)->Absent) << st.ID;
  }

  // The reader up for more than a second: the store is watched.
  Reader(true);
  s->syncRecorderNow(config::State{});
  EXPECT_EQ(Health(&text), (std::vector<std::pair<std::string, bool>>{{"Flight recorder", true}}));
  EXPECT_TRUE(text.starts_with("on, watching 2 of the 2 places")) << text;

  // A person with nothing to watch.
  Settings([](config::Config& c) { c.User = config::UserInfo{}; });
  s->syncRecorderNow(config::State{});
  EXPECT_EQ(Health(&text), (std::vector<std::pair<std::string, bool>>{{"Flight recorder", true}}));
  EXPECT_EQ(text, "on; QVL found none of your browsers, wallets or keys to watch");

  // Without settings, no line.
  s->mu.lock()->cfg = nullptr;
  EXPECT_TRUE(Health().empty());
}

TEST_F(Recorder, SyncsStartedTogetherRunOneAfterTheOtherAndTheLastWins) {
  std::atomic<int> active{0}, most{0}, looks{0};
  s->watchState = [&] {
    most = std::max(most.load(), ++active);
    std::this_thread::sleep_for(5ms);
    --active;
    ++looks;
    return WatchState{true, Now().Add(-5s), std::nullopt};
  };
  config::State first, second;
  second.Baits["exodus"] = config::BaitState{.ID = "exodus", .Name = "Exodus", .Status = "ok"};
  std::thread a([&] { s->syncRecorderNow(first); });
  std::thread b([&] { s->syncRecorderNow(first); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);

  // Through the background task: in order, the later state last. Each sync
  // looks twice, and once more for the health items it updates.
  looks = 0;
  s->syncRecorder(first);
  s->syncRecorder(second);
  for (int i = 0; i < 500 && looks < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(looks.load(), 6);
  std::lock_guard done(s->recMu);  // the second sync holds it to its end
  const auto stores = s->rec.Stores();
  EXPECT_EQ(stores, baits::RealStores({"exodus"}, personAt(dir.Path() + "/home")));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(Recorder, NetworkRecordTaskStartsOnceAndStopsWithItsReason) {
  s->netOff("nothing runs");  // no task: the record is untouched
  EXPECT_EQ(s->net.Status().Why, netrec::kNotStarted);
  s->netOn();
  for (int i = 0; i < 500 && s->net.Status().Why != netrec::kNotHere; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s->net.Status().Why, netrec::kNotHere);
  // The task ended by itself; its stop stays, so a second start does nothing.
  s->net.Stopped(Now(), "marker");
  s->netOn();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->net.Status().Why, "marker");
  s->netOff("the service stopped");
  EXPECT_EQ(s->net.Status().Why, "the service stopped");
  EXPECT_FALSE(s->netCancel);
}

// A process that has exited by the time the autopsy looks: the run still
// answers, and with the recorder switched off its answer says so.
TEST_F(Recorder, AutopsyWithTheRecorderOffCarriesTheReason) {
  Settings([](config::Config& c) { c.NoRecorder = true; });
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

  config::State st;
  st.Baits["chrome"] = config::BaitState{.ID = "chrome", .Name = "Chrome decoy",
                                         .Files = {config::BaitFile{.Path = "/x/Login Data"}}, .Status = "retired"};
  ASSERT_TRUE(config::UpdateState([&](config::State& s) {
    s.Baits = st.Baits;
    return Ok();
  }));
  autopsy::Case c{.AlertID = "20240102-030405-abcd", .Test = true, .PID = static_cast<uint32_t>(gone),
                  .Image = "/tmp/stealer", .BaitAt = Now()};
  const autopsy::Case full = s->autopsyCase(c, *s->settings());
  EXPECT_EQ(full.User.Name, "ann");
  EXPECT_EQ(full.BaitFiles, (std::map<std::string, std::string>{{"/x/Login Data", "Chrome decoy"}}));
  // The recorder has no stores: the real stores of the planted decoys.
  EXPECT_EQ(full.Stores, baits::RealStores({}, full.User));

  auto found = s->Autopsy(c);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->Finished.IsZero());
  EXPECT_EQ(found->Answer, "cannot-tell");
  auto back = autopsy::FromAlert(*found);
  ASSERT_TRUE(back);
  EXPECT_NE(back->Headline.find("wasn't running: it's switched off (turn it on `qvl recorder on`)"), std::string::npos)
      << back->Headline;

  s->mu.lock()->cfg = nullptr;
  EXPECT_FALSE(s->Autopsy(c));
}

alerts::Alert caught(std::string sent, std::string tier) {
  alerts::Alert a;
  a.ID = "20240102-030405-abcd";
  a.Time = Now();
  a.Kind = "bait-access";
  a.Tier = tier;
  a.Status = "open";
  a.Title = "the alert's own title";
  a.Process = alerts::Process{};
  a.Process->PID = 4242;
  a.Process->Image = "/Users/ann/Downloads/Stealer.app/Contents/MacOS/stealer";
  a.Autopsy = autopsy::ToAlert(autopsy::Autopsy{.Finished = Now(), .Answer = "read", .Sent = std::move(sent)});
  return a;
}

TEST_F(Recorder, AutopsyNoticeGoesToTheAppFirstThenTheToastAndOnePhoneSend) {
  std::vector<std::string> shown;
  std::vector<std::string> offered;
  bool appTakes = true;
  s->offerApp = [&](const alerts::Alert& a, const std::function<void(uint32_t)>& fallback) {
    offered.push_back(a.Tier);
    fallback(501);
    return appTakes;
  };
  std::vector<uint32_t> sessions;
  s->notifyCommandFor = [&](uint32_t uid, std::string_view input) -> Result<bool> {
    sessions.push_back(uid);
    EXPECT_NE(input.find("\"autopsy\":true"), std::string_view::npos) << input;
    return Fail("no session");
  };
  s->notifyCommand = [&](std::string_view input) -> Result<bool> {
    notify::Envelope e;
    EXPECT_TRUE(notify::UnmarshalEnvelope(input, e));
    shown.push_back((e.ToastOnly ? "toast: " : e.Autopsy ? "report: " : "?: ") + (e.Alert ? e.Alert->Title : ""));
    if (e.ToastOnly) {
      EXPECT_FALSE(e.Alert->Process);
      EXPECT_EQ(e.Alert->Summary, "The full report is open in QVL.");
    }
    return true;
  };
  std::atomic<int> sends{0};
  s->phoneSend = [&](const config::PhoneConfig& p, notify::DialCache&, const notify::Message&) -> Status {
    EXPECT_EQ(p.Kind, "ntfy");
    ++sends;
    return Fail("unreachable");
  };

  s->NotifyAutopsy(caught("nothing", "info"));
  s->NotifyAutopsy(caught("sent", "critical"));
  appTakes = false;
  s->NotifyAutopsy(caught("sent", "warn"));
  EXPECT_EQ(offered, (std::vector<std::string>{"info", "critical", "warn"}));
  EXPECT_EQ(sessions, (std::vector<uint32_t>{501, 501, 501}));
  EXPECT_EQ(shown, (std::vector<std::string>{"toast: QVL: stealer was stopped before it sent anything",
                                             "toast: QVL: what stealer had already opened",
                                             "report: the alert's own title"}));
  EXPECT_EQ(sends.load(), 0);  // no phone channel set up

  s->mu.lock()->secrets.Phone.Kind = "ntfy";
  s->NotifyAutopsy(caught("sent", "warn"));
  for (int i = 0; i < 500 && sends == 0; ++i) std::this_thread::sleep_for(10ms);
  s->jobs.Stop();  // the send's task has ended
  EXPECT_EQ(sends.load(), 1);
  const std::string logged = testutil::ReadText(s->log.Path());
  EXPECT_NE(logged.find("phone alert (autopsy) failed for 20240102-030405-abcd: unreachable"), std::string::npos);
  EXPECT_NE(logged.find("desktop notify (autopsy, session 501): no session"), std::string::npos);
}

}  // namespace
}  // namespace qvl::service
