// The settings commands run in this process against a data folder under a
// temporary folder: the protection level and custom responses, the on/off
// switches, and the phone channel with a real loopback ntfy server standing
// for the phone. The service is never signalled: the reload hook counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/testutil.h"
#include "base/text.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/config.h"
#include "config/secrets.h"
#include "paths/paths.h"

namespace qvl::cli {
namespace {

using cmdtest::Has;

// Drives `preset`, the on/off switches and `phone` through their real command lines, then checks
// output, exit code, stored files and the number of reload signals. SettingsCmd gives each test a
// fresh data folder with default settings, and its reload hook can act as a stopped service.
// FakeNtfy records what the phone commands send over HTTP. The commands share this process and
// JSON mode outlasts a run, so this wrapper resets it after each one; otherwise a plain run after
// a --json run would print JSON too.
cmdtest::Ran Qvl(std::vector<std::string> args, const std::string& input = "") {
  auto r = cmdtest::Qvl(std::move(args), input);
  detail::resetJSONMode();
  return r;
}

// The details of the result line of a --json run.
jsonf::Json Details(const cmdtest::Ran& r) {
  // The whole output must be one JSON value once its final newline is trimmed. Output that doesn't
  // parse gives a null value, which then fails the caller's comparison.
  auto j = jsonf::Parse(TrimSpace(r.out));
  return j ? (*j)["details"] : jsonf::Json();
}

class SettingsCmd : public ::testing::Test {
 protected:
  // The members, the paths::Root override among them, are built before SetUp runs, so this writes
  // to the temporary folder. The commands need the file: without it they answer that QVL is not
  // installed.
  void SetUp() override { ASSERT_TRUE(config::SaveConfig(config::Defaults())); }
  // Loads from disk at each call, so a check sees what a command really stored, not a value kept
  // in memory.
  config::Config Cfg() { return config::LoadConfig().value(); }
  config::Secrets Sec() { return config::LoadSecrets().value(); }
  std::string CfgText() { return testutil::ReadText(paths::ConfigFile()); }

  testutil::TempDir tmp;
  // Declared after tmp and so destroyed before it: the root is restored while the folder it
  // returned still exists.
  Override<decltype(paths::Root)> data{paths::Root, [this] { return tmp.Path(); }};
  int reloads = 0;
  bool serviceUp = true;
  Override<decltype(detail::hooks::Reload)> reload{detail::hooks::Reload, [this]() -> Status {
                                                      // Counted before the failure is decided, so an
                                                      // attempt to reach a stopped service counts as well.
                                                      ++reloads;
                                                      if (!serviceUp) return Fail("the service isn't running");
                                                      return Ok();
                                                    }};
};

// ---- Protection level ---------------------------------------------------------------

TEST_F(SettingsCmd, PresetNamedAndCustom) {
  using R = config::Responses;
  struct Case {
    std::vector<std::string> args;
    std::string preset, line;
    // A tier without actions has no entry at all: `--warn=` and `--critical=` together give an
    // empty map, not two empty lists.
    R responses;
  } cases[] = {
      {{"Strict"}, "strict", "✓ Protection level: Strict (critical: frozen, Mac cut off the network)",
       {{"warn", {"freeze"}}, {"critical", {"freeze", "block-program", "isolate"}}}},
      {{"balanced"}, "balanced", "✓ Protection level: Balanced (recommended) (critical: frozen and cut off the internet)",
       {{"critical", {"freeze", "block-program"}}}},
      {{"alert"}, "alert", "✓ Protection level: Alert only (alerts only, never acts)", {}},
      {{"custom", "--warn=", "--critical="}, "custom", "✓ Protection level: Custom (alerts only, never acts)", {}},
      {{"custom", "--warn", "freeze"}, "custom", "✓ Protection level: Custom (alerts only, never acts)",
       {{"warn", {"freeze"}}}},
      {{"custom", "--critical", "Kill, ,freeze"}, "custom", "✓ Protection level: Custom (critical: killed)",
       {{"critical", {"kill", "freeze"}}}},
      {{"CUSTOM", "--critical", "block-program"}, "custom", "✓ Protection level: Custom (critical: blocked)",
       {{"critical", {"block-program"}}}},
      {{"custom", "--critical", "disable-adapters", "--warn", "isolate,kill"}, "custom",
       "✓ Protection level: Custom (critical: blocked)",
       {{"warn", {"isolate", "kill"}}, {"critical", {"disable-adapters"}}}},
      {{"custom", "--critical", "freeze"}, "custom", "✓ Protection level: Custom (critical: frozen)",
       {{"critical", {"freeze"}}}},
  };
  // The cases run on one config, each on top of the last. `--warn freeze` is followed by a case
  // with only --critical, whose expected map has no warn entry: a flag left out clears its tier
  // instead of keeping the old actions.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"preset"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const int before = reloads;
    auto r = Qvl(args);
    EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
    // The bracketed summary speaks of critical alerts only, which is why `--warn freeze` alone
    // still reads "alerts only, never acts". "Kill, ,freeze" is lower-cased, its blank item
    // dropped and its order kept, and the line then names just the kill.
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(Cfg().Preset, c.preset);
    EXPECT_EQ(Cfg().Responses, c.responses) << r.out;
    EXPECT_EQ(reloads, before + 1);
  }
}

TEST_F(SettingsCmd, PresetRefusalsChangeNothing) {
  // Bare `custom` is refused, though the same preset with two empty flags is accepted: the flags
  // must be given, not filled. A named preset refuses them even when empty. Duplicates are found
  // after lower-casing, so "freeze, Freeze" counts as two of the same.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"custom"}, "say what happens: `qvl preset custom --warn <actions> --critical <actions>`"},
      {{"balanced", "--warn", "kill"}, "--warn and --critical go with `qvl preset custom`"},
      {{"strict", "--critical="}, "--warn and --critical go with `qvl preset custom`"},
      {{"custom", "--warn", "freeze,nap"},
       "--warn: no action \"nap\" (use freeze, block-program, kill, isolate, disable-adapters)"},
      {{"custom", "--warn", "kill", "--critical", "freeze, Freeze"}, "--critical: freeze is there twice"},
      {{"custom", "--critical", "put-back"},
       "--critical: no action \"put-back\" (use freeze, block-program, kill, isolate, disable-adapters)"},
      {{"gentle"}, "use `qvl preset alert`, `balanced`, `strict` or `custom`"},
  };
  // Compared as raw text, so even a rewrite that changed only the formatting would be noticed.
  const std::string saved = CfgText();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"preset"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Qvl(args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, "\n✗ " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(CfgText(), saved);
  }
  EXPECT_EQ(reloads, 0);
  // More than one preset name is refused as well, even though each is valid alone.
  EXPECT_EQ(Qvl({"preset", "alert", "strict"}).code, 1);
}

TEST_F(SettingsCmd, PresetShownAndSavedWhileTheServiceIsDown) {
  auto r = Qvl({"preset"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "The protection level is Balanced (recommended).\n"
            "  alert     Notify you, never touch processes or the network.\n"
            "  balanced  Critical readers get frozen and cut off from the internet. Your internet stays on.\n"
            "  strict    Critical readers get frozen and the whole Mac is isolated. Suspicious ones get frozen.\n"
            "Change: qvl preset alert|balanced|strict\n");
  // Showing the level changes nothing, so the service isn't told.
  EXPECT_EQ(reloads, 0);

  // The settings are saved before the service is signalled. With the service down the change
  // therefore stands and its line is printed, but the command still exits with 1 so that a script
  // notices.
  serviceUp = false;
  r = Qvl({"preset", "custom", "--critical", "kill"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "✓ Protection level: Custom (critical: killed)\n");
  EXPECT_EQ(r.err, "\n✗ the service isn't running\n");
  EXPECT_EQ(Cfg().Preset, "custom");
  EXPECT_TRUE(Has(Qvl({"preset"}).out, "The protection level is Custom.\n"));
}

TEST_F(SettingsCmd, PresetNeedsTheSettings) {
  std::filesystem::remove(paths::ConfigFile());
  auto r = Qvl({"preset", "strict"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\n✗ QVL is not installed (run `qvl install`)\n");
  // The refused command must not create a settings file, or the next one would take QVL for
  // installed.
  EXPECT_FALSE(std::filesystem::exists(paths::ConfigFile()));
}

// ---- On/off switches ----------------------------------------------------------------

TEST_F(SettingsCmd, SwitchesSaveAndSignal) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // Two of the switches are stored the other way round: `recorder off` sets NoRecorder to true
    // and `agents off` sets NoAgentTrust to true, while InstantFreeze and CleanRecent follow the
    // word directly.
    std::function<bool(const config::Config&)> stored;
  } cases[] = {
      {{"instant", "off"}, "✓ Instant freeze off", [](const auto& c) { return !c.InstantFreeze; }},
      {{"instant", "ON"}, "✓ Instant freeze ON", [](const auto& c) { return c.InstantFreeze; }},
      {{"recorder", "Off"}, "✓ Flight recorder Off", [](const auto& c) { return c.NoRecorder; }},
      {{"recorder", "on"}, "✓ Flight recorder on", [](const auto& c) { return !c.NoRecorder; }},
      {{"agents", "OFF"}, "✓ Trust in AI coding agents off", [](const auto& c) { return c.NoAgentTrust; }},
      {{"agents", "on"}, "✓ Trust in AI coding agents on", [](const auto& c) { return !c.NoAgentTrust; }},
      {{"recent", "OFF"}, "✓ Keeping baits out of Recent files: off", [](const auto& c) { return !c.CleanRecent; }},
      {{"recent", "on"}, "✓ Keeping baits out of Recent files: on", [](const auto& c) { return c.CleanRecent; }},
  };
  // Each switch goes off and then on, so its second case starts from the opposite state and a
  // command that saved nothing would fail there. The word is accepted in any case; some of the
  // lines repeat it as typed ("ON"), others in lower case.
  for (const auto& c : cases) {
    const int before = reloads;
    auto r = Qvl(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_TRUE(c.stored(Cfg())) << c.out;
    EXPECT_EQ(reloads, before + 1) << c.out;
  }
}

TEST_F(SettingsCmd, SwitchesShown) {
  struct Case {
    std::vector<std::string> set;
    std::string shown;
  } cases[] = {
      {{"instant", "on"}, "Instant freeze is on.  Change: qvl instant on|off"},
      {{"recorder", "off"}, "The flight recorder is off.  Change: qvl recorder on|off"},
      {{"recorder", "on"}, "The flight recorder is on.  Change: qvl recorder on|off"},
      {{"agents", "on"}, "AI coding agents are trusted.  Change: qvl agents on|off"},
      {{"agents", "off"}, "AI coding agents are judged like any other program.  Change: qvl agents on|off"},
      {{"recent", "off"}, "Keeping baits out of Recent files is off.  Change: qvl recent on|off"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Qvl(c.set).code, 0);
    // Taken after the setting command, which signals once itself, so the comparison below covers
    // the showing alone.
    const int before = reloads;
    auto r = Qvl({c.set[0]});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.shown + "\n");
    EXPECT_EQ(reloads, before);
  }
}

TEST_F(SettingsCmd, SwitchRefusalsAndSameStateAndServiceDown) {
  const std::string saved = CfgText();
  auto r = Qvl({"recent", "maybe"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\n✗ use `qvl recent on` or `qvl recent off`\n");
  // Two words are refused although each is valid alone; nothing is saved or signalled.
  r = Qvl({"instant", "on", "off"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CfgText(), saved);
  EXPECT_EQ(reloads, 0);

  // The state it already has: written again (the hand-written file comes
  // back in the stored form) and the service still told.
  testutil::WriteText(paths::ConfigFile(), R"({"version":7,"preset":"balanced","instantFreeze":true})");
  r = Qvl({"instant", "on"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(CfgText(), config::MarshalConfig(Cfg()));
  // Makes the check above mean something: if the stored form were equal to the hand-written text,
  // a command that wrote nothing would pass it too.
  EXPECT_NE(CfgText(), R"({"version":7,"preset":"balanced","instantFreeze":true})");
  EXPECT_EQ(reloads, 1);

  serviceUp = false;
  r = Qvl({"recorder", "off"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "✓ Flight recorder off\n");
  EXPECT_EQ(r.err, "\n✗ the service isn't running\n");
  EXPECT_TRUE(Cfg().NoRecorder);
}

// ---- Phone ----------------------------------------------------------------------------

// A loopback ntfy server: keeps each request whole and answers with `status`.
class FakeNtfy {
 public:
  explicit FakeNtfy(int status = 200) : status_(status) {
    // The port is left at 0, so the system picks a free one and getsockname reads it back. Tests
    // running side by side therefore can't collide.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(listen(fd_, 8), 0);
    // Started last, when the socket is listening and the port is known. A client may connect as
    // soon as the constructor returns; until accept is reached it waits in the backlog.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        // The way out of the loop: the destructor's shutdown makes accept fail.
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // The full length of the request, unknown until the blank line after the headers has
        // arrived. One read may bring only part of the headers or the body, so reading goes on up
        // to this length or until the client closes.
        size_t want = std::string::npos;
        ssize_t n;
        while ((want == std::string::npos || req.size() < want) && (n = read(c, buf, sizeof buf)) > 0) {
          req.append(buf, static_cast<size_t>(n));
          const size_t head = req.find("\r\n\r\n");
          if (head != std::string::npos && want == std::string::npos) {
            size_t body = 0;
            // Header names may come in any case, so they are searched in lower case.
            const std::string lower = ToLower(req.substr(0, head));
            if (size_t at = lower.find("content-length:"); at != std::string::npos)
              body = std::stoul(req.substr(at + 15));
            // With the blank line found at 100 and a Content-Length of 38 this is 100 + 4 + 38 =
            // 142 bytes. Without that header the body counts as empty.
            want = head + 4 + body;
          }
        }
        {
          // Stored before the answer is sent, so a client that has its answer is already in the
          // list. That is why the tests can count requests right after a command, without waiting.
          std::lock_guard l(mu_);
          requests_.push_back(req);
        }
        // The doubled braces print as "{}", the 2-byte body that Content-Length announces.
        const std::string answer = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}",
                                               status_);
        (void)!write(c, answer.data(), answer.size());
        close(c);
      }
    });
  }
  ~FakeNtfy() {
    // The order matters: shutdown wakes the thread out of accept, join waits for it to finish, and
    // only then is the descriptor closed. Closing first could leave the thread blocked, or working
    // on a number that has since been reused.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Server() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> Requests() {
    // The server thread may be adding a request, so the list is copied under the lock.
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// `extra` goes in after the channel object and must bring its own leading comma. Nothing is
// escaped, so the arguments have to be valid inside a JSON string. The token contains SECRET so
// that a test can search any output for a leak.
std::string ntfyJSON(const std::string& server, const std::string& topic, const std::string& extra = "") {
  return fmt::format(R"({{"kind":"ntfy","ntfy":{{"server":"{}","topic":"{}","token":"tk_SECRETTOKEN"}}{}}})", server,
                     topic, extra);
}

TEST_F(SettingsCmd, PhoneSetTestsANewChannelOnly) {
  FakeNtfy ntfy;
  // A new channel, its server with a trailing "/": stored without it, tested.
  auto r = Qvl({"phone", "set", "--json"}, ntfyJSON(ntfy.Server() + "/ ", "alerts-for-ann", R"(,"minTier":"info")"));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Details(r), jsonf::Json({{"tested", true}})) << r.out;
  // The topic works like a password on ntfy, so just its last two characters are shown:
  // "alerts-for-ann" becomes "********nn". The text is searched in raw JSON, where the line break
  // is a backslash and an n.
  EXPECT_TRUE(Has(r.out, "Phone alerts: ntfy (" + ntfy.Server() + "/********nn) (every alert this Mac shows you)\\n"
                         "Sent a test: check your phone."))
      << r.out;
  EXPECT_FALSE(Has(r.out, "SECRET")) << r.out;
  EXPECT_EQ(Sec().Phone.Ntfy.Server, ntfy.Server());
  EXPECT_EQ(Sec().Phone.Ntfy.Token, "tk_SECRETTOKEN");
  EXPECT_EQ(Cfg().PhoneMinTier, "info");
  ASSERT_EQ(ntfy.Requests().size(), 1u);
  EXPECT_TRUE(Has(ntfy.Requests()[0], "POST /alerts-for-ann ")) << ntfy.Requests()[0];
  EXPECT_TRUE(Has(ntfy.Requests()[0], "Title: Quorvel is set up")) << ntfy.Requests()[0];
  EXPECT_EQ(reloads, 1);

  // The same channel with its token left out (kept) and the same tier: no
  // test, and the settings file untouched.
  const std::string cfgText = CfgText();
  // Equal text alone wouldn't reveal that the same content was written again; the time of the last
  // write does.
  const auto cfgTime = std::filesystem::last_write_time(paths::ConfigFile());
  r = Qvl({"phone", "set", "--json"},
          fmt::format(R"({{"kind":"ntfy","ntfy":{{"server":"{}","topic":"alerts-for-ann"}},"minTier":"info"}})",
                      ntfy.Server()));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Details(r), jsonf::Json({{"tested", false}})) << r.out;
  // Still the one request from the first call: the same server and topic make it the same channel,
  // even with the token left out.
  EXPECT_EQ(ntfy.Requests().size(), 1u);
  EXPECT_EQ(Sec().Phone.Ntfy.Token, "tk_SECRETTOKEN");
  EXPECT_EQ(CfgText(), cfgText);
  EXPECT_EQ(std::filesystem::last_write_time(paths::ConfigFile()), cfgTime);

  // A new topic with --no-test: never tested.
  r = Qvl({"phone", "set", "--no-test"}, ntfyJSON(ntfy.Server(), "other-topic"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ntfy.Requests().size(), 1u);
  EXPECT_EQ(Sec().Phone.Ntfy.Topic, "other-topic");

  // An empty server is the public one.
  r = Qvl({"phone", "set", "--no-test"}, ntfyJSON("", "t1"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sec().Phone.Ntfy.Server, std::string(config::kPublicNtfy));
  // The input has no minTier, so the "info" set by the first call still applies. A topic as short
  // as "t1" is masked whole, since its last two characters would be all of it.
  EXPECT_EQ(r.out, "✓ Phone alerts: ntfy (https://ntfy.sh/********) (every alert this Mac shows you)\n");

  // A stored channel without a server is that same public channel: its token
  // is kept and it is not new (the test would have gone to the public server).
  config::Secrets s;
  s.Phone.Kind = "ntfy";
  s.Phone.Ntfy.Topic = "t2";
  s.Phone.Ntfy.Token = "tk_SECRETTOKEN";
  ASSERT_TRUE(config::SaveSecrets(s));
  r = Qvl({"phone", "set", "--json"}, R"({"kind":"ntfy","ntfy":{"topic":"t2"}})");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Details(r), jsonf::Json({{"tested", false}})) << r.out;
  EXPECT_EQ(Sec().Phone.Ntfy.Token, "tk_SECRETTOKEN");
  EXPECT_EQ(Sec().Phone.Ntfy.Server, std::string(config::kPublicNtfy));
}

TEST_F(SettingsCmd, PhoneSetWarnsButSucceeds) {
  // Both follow-ups fail at once: the server answers 500 and the service is down. Unlike `preset`
  // or the switches, `phone set` still exits with 0 and reports each failure as a warning, because
  // the channel itself was saved.
  FakeNtfy broken(500);
  serviceUp = false;
  auto r = Qvl({"phone", "set", "--json"}, ntfyJSON(broken.Server(), "alerts"));
  ASSERT_EQ(r.code, 0) << r.out;
  const auto d = Details(r);
  EXPECT_EQ(d["tested"], false);
  // Fatal, because the next check reads the value as a string.
  ASSERT_TRUE(d.contains("testError")) << r.out;
  EXPECT_FALSE(Has(d["testError"].get<std::string>(), "SECRET")) << r.out;
  EXPECT_TRUE(Has(r.out, "Saved, but the service didn't pick it up yet (the service isn't running).")) << r.out;
  EXPECT_TRUE(Has(r.out, "Saved, but the test didn't get through: ")) << r.out;
  EXPECT_EQ(Sec().Phone.Ntfy.Topic, "alerts");
  EXPECT_EQ(broken.Requests().size(), 1u);
}

TEST_F(SettingsCmd, PhoneSetRefusalsStoreNothing) {
  struct Case {
    std::string input, err;
  } cases[] = {
      {ntfyJSON("", "t", R"(,"email":{"host":"smtp.example.com"})"),
       "these settings are for ntfy alerts but hold another kind's too"},
      {R"({"kind":"pager","ntfy":{"topic":"t"}})", "these settings are for pager alerts but hold another kind's too"},
      {ntfyJSON("", "t", R"(,"minTier":"loud")"), "minTier is info, warn or critical"},
      {R"({"kind":"discord"})", "the Discord webhook is missing"},
      {R"({"kind":"ntfy","ntfy":{"topic":"t"}} {"kind":"ntfy"})", "standard input has more than one set of settings"},
      {R"({"kind":"ntfy","colour":"red"})", "standard input isn't the settings this takes: unknown field \"colour\""},
      // A misspelt key inside the channel would leave its value out unseen.
      {R"({"kind":"ntfy","ntfy":{"topic":"t","tokne":"tk_SECRET"}})",
       "standard input isn't the settings this takes: unknown field \"tokne\""},
      // A syntax error inside a secret: the message never quotes it.
      {R"({"kind":"ntfy","ntfy":{"topic":"t","token":"tk_SECRET\q"}})",
       "syntax error while parsing value - invalid string: forbidden character after backslash\n"},
  };
  // The last cases matter most for secrets: the parser's message would be the natural place for a
  // piece of the input to slip out, so each error is also searched for the token.
  for (const auto& c : cases) {
    auto r = Qvl({"phone", "set"}, c.input);
    EXPECT_EQ(r.code, 1) << c.input;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    EXPECT_FALSE(Has(r.err, "SECRET")) << r.err;
    // The fixture never writes this file, so its mere existence would mean that a refused input
    // had been stored.
    EXPECT_FALSE(std::filesystem::exists(paths::SecretsFile())) << c.input;
  }
  EXPECT_EQ(reloads, 0);
}

TEST_F(SettingsCmd, PhoneSetKeepsADiscordWebhookLeftOut) {
  const std::string hook = "https://discord.com/api/webhooks/123456789/abcdefghijklmnopqrstuvwxyz";
  config::Secrets s;
  s.Phone.Kind = "discord";
  s.Phone.Discord.WebhookURL = hook;
  ASSERT_TRUE(config::SaveSecrets(s));
  // The same channel: saved and confirmed, no test (which would leave this
  // machine).
  auto r = Qvl({"phone", "set", "--json"}, R"({"kind":"discord"})");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Details(r), jsonf::Json({{"tested", false}})) << r.out;
  // No minTier was given or stored by this test, so this wording shows the default tier.
  EXPECT_TRUE(Has(r.out, "Phone alerts: Discord webhook (suspicious and critical alerts)")) << r.out;
  // A webhook address is itself the secret, so no part of its last piece may appear in the output.
  EXPECT_FALSE(Has(r.out, "abcdefghij")) << r.out;
  EXPECT_EQ(Sec().Phone.Discord.WebhookURL, hook);
}

TEST_F(SettingsCmd, PhoneOffTierAndWeekly) {
  // Weekly on needs a channel; off doesn't.
  auto r = Qvl({"phone", "weekly", "on"});
  EXPECT_EQ(r.err,
            "\n✗ phone alerts aren't set up: set them up first (qvl phone set, or the app's Settings), then switch the "
            "weekly summary on\n");
  EXPECT_FALSE(Cfg().WeeklySummary);
  r = Qvl({"phone", "weekly", "off"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ No weekly summary.\n");
  EXPECT_EQ(Qvl({"phone", "weekly", "later"}).err, "\n✗ use `qvl phone weekly on` or `off`\n");

  config::Secrets s;
  s.Phone.Kind = "ntfy";
  s.Phone.Ntfy.Topic = "alerts";
  ASSERT_TRUE(config::SaveSecrets(s));
  const Time t1 = Time::Unix(1'800'000'000, 0);
  {
    // Fixes the time for this one run. The later `weekly on` uses the real clock, so a start time
    // written again would no longer equal t1.
    Override now(qvl::hooks::Now, [&] { return t1; });
    r = Qvl({"phone", "weekly", "ON", "--json"});
  }
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Details(r), jsonf::Json({{"on", true}}));
  EXPECT_TRUE(Has(r.out, "Your phone gets a short summary once a week, on Sunday evening.")) << r.out;
  EXPECT_TRUE(Cfg().WeeklySummary);
  EXPECT_EQ(Cfg().WeeklySince, t1);
  // Again: nothing saved, the first time kept, the service told anyway.
  const int before = reloads;
  r = Qvl({"phone", "weekly", "on"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Cfg().WeeklySince, t1);
  // Switching on what is already on still signals the service, unlike a second `phone off` further
  // down.
  EXPECT_EQ(reloads, before + 1);
  r = Qvl({"phone", "weekly", "--json"});
  EXPECT_EQ(Details(r), jsonf::Json({{"on", true}}));
  EXPECT_TRUE(Has(r.out, "The weekly summary is on.  Change: qvl phone weekly on|off")) << r.out;

  // The tier.
  r = Qvl({"phone", "tier", "CRITICAL"});
  EXPECT_EQ(r.out, "✓ Your phone gets critical alerts only\n");
  EXPECT_EQ(Cfg().PhoneMinTier, "critical");
  EXPECT_EQ(Qvl({"phone", "tier"}).out,
            "Your phone gets critical alerts only.  Change: qvl phone tier info|warn|critical\n");
  r = Qvl({"phone", "tier", "loud"});
  EXPECT_EQ(r.err,
            "\n✗ use `qvl phone tier info` (everything this Mac shows you), `warn` (suspicious and critical) or "
            "`critical`\n");
  // The refused tier leaves the last valid one in place.
  EXPECT_EQ(Cfg().PhoneMinTier, "critical");

  // Off: the channel goes, the tier and the weekly switch stay.
  r = Qvl({"phone", "off"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Phone alerts off. Set them up again: qvl configure\n");
  // The channel lives in the secrets while the tier and the weekly switch live in the config.
  // Removing one leaves the other alone, so a channel set up later finds both choices still there.
  EXPECT_FALSE(Sec().Phone.Enabled());
  EXPECT_EQ(Cfg().PhoneMinTier, "critical");
  EXPECT_TRUE(Cfg().WeeklySummary);
  EXPECT_TRUE(Has(Qvl({"phone", "weekly"}).out, "The weekly summary is on."));
  const int afterOff = reloads;
  r = Qvl({"phone", "off"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Phone alerts were already off.\n");
  // With no channel to remove, the second `off` is a success that changes nothing and doesn't
  // signal.
  EXPECT_EQ(reloads, afterOff);

  // With the service down the change stays saved and the command fails.
  serviceUp = false;
  r = Qvl({"phone", "tier", "info"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\n✗ the service isn't running\n");
  EXPECT_EQ(Cfg().PhoneMinTier, "info");
}

TEST_F(SettingsCmd, PhoneTest) {
  auto r = Qvl({"phone", "test"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\n✗ phone alerts are off; set them up with `qvl configure`\n");

  FakeNtfy ntfy;
  config::Secrets s;
  s.Phone.Kind = "ntfy";
  s.Phone.Ntfy.Server = ntfy.Server();
  s.Phone.Ntfy.Topic = "alerts-for-ann";
  s.Phone.Ntfy.Token = "tk_SECRETTOKEN";
  ASSERT_TRUE(config::SaveSecrets(s));
  // An extra word doesn't stop the test message.
  r = Qvl({"phone", "test", "ignored"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Sent via ntfy (" + ntfy.Server() + "/********nn)\n");
  ASSERT_EQ(ntfy.Requests().size(), 1u);
  const std::string req = ntfy.Requests()[0];
  EXPECT_TRUE(Has(req, "Title: Quorvel test alert")) << req;
  // Priority 3 is ntfy's default level, so the test arrives as an ordinary notification.
  EXPECT_TRUE(Has(req, "Priority: 3")) << req;
  EXPECT_TRUE(Has(req, "Authorization: Bearer tk_SECRETTOKEN")) << req;
  // The message is the end of the body, so this holds only because FakeNtfy reads on to the full
  // Content-Length before it stores the request.
  EXPECT_TRUE(req.ends_with("If you can read this, phone alerts work.")) << req;
  // Sending a test changes no setting, so there is nothing for the service to load again.
  EXPECT_EQ(reloads, 0);
}

}  // namespace
}  // namespace qvl::cli
