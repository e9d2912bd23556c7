// `qvl ioc` run in this process as root over a data folder of its own; the
// deletion itself is a stand-in here (the takedown package meets a real
// loopback server in its own tests), so that what the commands keep and
// refuse is seen request by request.
#include <unistd.h>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "autopsy/record.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "canary/canary.h"
#include "clipbait/clipbait.h"
#include "config/secrets.h"
#include "config/state.h"
#include "paths/paths.h"

namespace qvl::cli {
namespace {

using namespace std::chrono_literals;
using cmdtest::Has;
using cmdtest::Qvl;
using testutil::TempDir;

const std::string kHook = "https://discord.com/api/webhooks/123456789012345678/abcDEF_ghi-JKLmnopqrstuvwxyz0123456789";
// The digits before the colon are the bot ID, which the report prints on a line of its own; the
// whole text is the token.
const std::string kBot = "987654321:AAbcdefghijklmnopqrstuvwxyz01234567";

// Runs each `qvl ioc` test against one saved alert with three addresses, a clock the test moves by
// hand and a deletion that sends nothing. Members are destroyed in reverse order, so the overrides
// go before the values their lambdas read through `this`; keep each override below what it uses.
class IocCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running too, so no test goes on without the alert
    // saved below.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(MkdirAll(root.Path(), 0711));
    alerts::Alert a;
    // The tests name this alert by its last part alone, "beef".
    a.ID = "20250305-140309-beef";
    // Minute 07 differs from the 14:03:09 inside the ID, so the "14:07 UTC" expected in the bot
    // report can only come from this field.
    a.Time = Time::Date(2025, 3, 5, 14, 7, 0);
    a.Kind = "stealer";
    a.Tier = config::kCritical;
    a.Process = alerts::Process{.PID = 5, .Image = "/tmp/steal", .SHA256 = "ab12"};
    autopsy::Autopsy au;
    // Their order gives the numbers the commands take: 1 is the webhook, 2 the bot, 3 the plain
    // URL. One address of each kind lets the tests check what each command refuses.
    au.Addresses = {{"discord-webhook", kHook, "memory"},
                    {"telegram-bot", kBot, "file"},
                    {"url", "https://evil.example/gate", "memory+file"}};
    a.Autopsy = autopsy::ToAlert(au);
    ASSERT_TRUE(alerts::Save(a));
  }
  // Loads the alert anew on each call, so a test sees what a command saved and not the copy made
  // in SetUp. A failed load marks the test as failed and hands back an empty alert, so the checks
  // after it still run.
  alerts::Alert Stored() {
    auto a = alerts::Load("beef");
    EXPECT_TRUE(a);
    return a ? *a : alerts::Alert{};
  }

  TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  // The clock override reads this member on each call, so a test moves time forward by assigning
  // to it between two commands.
  Time now = Time::Date(2025, 3, 6, 9, 0, 0);
  Override<decltype(qvl::hooks::Now)> clock{qvl::hooks::Now, [this] { return now; }};
  std::vector<std::string> sent;
  // What the next deletion reports: state, words for the person, and how long to wait before
  // another try. A test assigns a new one before the command it is meant for.
  takedown::Outcome answer{"deleted", "Deleted. Gone.", 0ns};
  Override<decltype(detail::hooks::DeleteWebhook)> del{
      detail::hooks::DeleteWebhook, [this](const takedown::Context& ctx, std::string_view address) {
        // The command has to put a time limit on the request; without one, a service that doesn't
        // answer could hold it up.
        EXPECT_TRUE(ctx.Deadline.has_value());
        sent.emplace_back(address);
        return answer;
      }};
};

TEST_F(IocCmd, ListNumbersAndHints) {
  auto r = Qvl({"ioc", "list", "beef"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each kind gets its own hint with the alert and number filled in. The URL gets no second line,
  // as neither command takes that kind.
  EXPECT_EQ(r.out, "  1. discord-webhook  " + kHook +
                       "\n     Shut it down: qvl ioc webhook-delete beef 1\n"
                       "  2. telegram-bot     " + kBot +
                       "\n     Report it to Telegram: qvl ioc bot-report beef 2\n"
                       "  3. url              https://evil.example/gate\n");

  // A failed try exits with 1 but is still noted in the alert, which is how both listings after it
  // can show it.
  answer = {"failed", "Discord had a problem (502 Bad Gateway).", 0ns};
  EXPECT_EQ(Qvl({"ioc", "webhook-delete", "beef", "1"}).code, 1);
  r = Qvl({"ioc", "list", "beef", "--json"});
  auto j = jsonf::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  const auto& rows = (*j)["details"]["addresses"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["n"], 1);
  EXPECT_EQ(rows[0]["takedown"]["state"], "failed");
  // An address nobody has tried to shut down has no "takedown" key at all, rather than an empty or
  // null one.
  EXPECT_FALSE(rows[1].contains("takedown"));
  EXPECT_EQ(rows[2]["where"], "memory+file");
  r = Qvl({"ioc", "list", "beef"});
  // The listing shows local time, so the expected text is worked out from `now`; a fixed "09:00"
  // would hold only where the local zone matches UTC.
  const Civil c = now.Local().Fields();
  EXPECT_TRUE(Has(r.out, fmt::format("\n     Discord had a problem (502 Bad Gateway). ({} {} {:02d}:{:02d})\n"
                                     "     Try again: qvl ioc webhook-delete beef 1\n",
                                     detail::monthAbbr(c.month), c.day, c.hour, c.minute)))
      << r.out;

  // An alert saved without an autopsy has no addresses. Listing it succeeds and gives an empty
  // array, so a JSON reader can loop over it without a special case, while deleting from it is an
  // error.
  alerts::Alert bare;
  bare.ID = "20250305-140310-f00d";
  ASSERT_TRUE(alerts::Save(bare));
  r = Qvl({"ioc", "list", "f00d", "--json"});
  EXPECT_EQ(r.code, 0);
  j = jsonf::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["message"], "QVL found no address this program was sending to.");
  EXPECT_TRUE((*j)["details"]["addresses"].is_array() && (*j)["details"]["addresses"].empty());
  EXPECT_TRUE(Has(Qvl({"ioc", "webhook-delete", "f00d", "1"}).err,
                  "QVL found no address this program was sending to (alert 20250305-140310-f00d)"));
}

TEST_F(IocCmd, NumbersAndKinds) {
  // With three addresses stored, 0 and 4 lie just outside the range on either side.
  for (const std::string bad : {"0", "-1", "4", "x", "00001", ""}) {
    // The "--" ends the flags; without it "-1" would look like a flag and not reach the number
    // check.
    auto r = Qvl({"ioc", "webhook-delete", "beef", "--", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_TRUE(Has(r.err, "no address " + Quote(bad) + ": the numbers are 1 to 3 (qvl ioc list beef)")) << r.err;
  }
  // A wrong kind is refused by what it is: the bot is pointed to the command that does apply, and
  // the plain URL gets a reason alone.
  EXPECT_TRUE(Has(Qvl({"ioc", "webhook-delete", "beef", "2"}).err,
                  "address 2 is a Telegram bot: nobody but Telegram can shut one down. qvl ioc bot-report beef 2 "
                  "writes the report"));
  EXPECT_TRUE(Has(Qvl({"ioc", "webhook-delete", "beef", "3"}).err,
                  "address 3 isn't a Discord webhook: QVL only deletes those"));
  EXPECT_TRUE(Has(Qvl({"ioc", "bot-report", "beef", "1"}).err, "address 1 isn't a Telegram bot"));
  EXPECT_TRUE(sent.empty());
  // Leading zeros are accepted here, "0001" being address 1, though the longer "00001" was refused
  // above.
  auto r = Qvl({"ioc", "webhook-delete", "beef", "0001"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sent, std::vector<std::string>{kHook});
}

// Follows a single address through being offline, rate-limited and then deleted. The stages build
// on each other: each one relies on the clock, the request count and the saved entry the one
// before it left.
TEST_F(IocCmd, DeleteKeepsTheOutcome) {
  // Offline: no request, nothing kept.
  ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
    // An isolation entry in the saved state is what marks the Mac as cut off; clearing it further
    // down lets the same command through.
    s.Isolation = config::Isolation{.AlertID = "x"};
    return Ok();
  }));
  auto r = Qvl({"ioc", "webhook-delete", "beef", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "this Mac is offline: QVL cut it off from the internet after a catch, so it can't reach "
                         "Discord. Reconnect it first (once the caught program is killed: qvl release), then try again"))
      << r.err;
  EXPECT_TRUE(sent.empty());
  // Since nothing was kept, the first try after reconnecting starts fresh, with no earlier outcome
  // to hold it back.
  EXPECT_TRUE(Stored().Takedowns.empty());
  ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
    s.Isolation.reset();
    return Ok();
  }));

  // Rate-limited: kept with its time, and no new try before it.
  answer = {"rate-limited", "Discord asked to wait before trying again (about 2 minutes). Nothing was deleted yet.",
            2min};
  // The exit code is 1, yet the JSON result still carries the number and the outcome, so a caller
  // can tell a wait from other failures.
  r = Qvl({"ioc", "webhook-delete", "beef", "1", "--json"});
  EXPECT_EQ(r.code, 1);
  auto j = jsonf::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["message"], answer.Words);
  EXPECT_EQ((*j)["details"]["n"], 1);
  EXPECT_EQ((*j)["details"]["takedown"]["state"], "rate-limited");
  ASSERT_EQ(Stored().Takedowns.size(), 1u);
  // The wait is stored as a point in time: asked at 09:00 with 2 minutes to wait, it gives 09:02.
  EXPECT_EQ(Stored().Takedowns[0].RetryAt, now.Add(2min));
  // 09:01 is one minute too early, so the next try has to be refused from the stored time without
  // a request.
  now = now.Add(1min);
  r = Qvl({"ioc", "webhook-delete", "beef", "1"});
  // One minute on from 09:01 is 09:02 again, the stored time, turned into local hours and minutes
  // as the message shows them.
  const Civil c = now.Add(1min).Local().Fields();
  EXPECT_TRUE(Has(r.err, fmt::format("Discord asked to wait: try again after {:02d}:{:02d}:00", c.hour, c.minute)))
      << r.err;
  EXPECT_EQ(sent.size(), 1u);

  // After the wait: a new try, which replaces the entry.
  now = now.Add(1min);
  answer = {"deleted", "Deleted. Gone.", 0ns};
  // The clock now stands at exactly 09:02, equal to the stored time: the moment itself already
  // counts as waited out.
  r = Qvl({"ioc", "webhook-delete", "beef", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Deleted. Gone.\n");
  EXPECT_EQ(sent.size(), 2u);
  // Still one entry: the new outcome took the place of the old one, and its retry time was cleared
  // along with the old state.
  ASSERT_EQ(Stored().Takedowns.size(), 1u);
  EXPECT_EQ(Stored().Takedowns[0].State, "deleted");
  EXPECT_TRUE(Stored().Takedowns[0].RetryAt.IsZero());

  // Done: never asked again.
  r = Qvl({"ioc", "webhook-delete", "beef", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Deleted. Gone.\n");
  EXPECT_EQ(sent.size(), 2u);
}

// Calls the function beneath the command directly, because the step that notes the outcome is a
// callback there and can be made to fail on its own.
TEST_F(IocCmd, NotingFailsAfterTheRequest) {
  auto a = Stored();
  bool called = false;
  auto done = detail::deleteWebhook(takedown::Context::WithTimeout(1s), a, "1", false, [&](const alerts::Takedown& t) -> Status {
    called = true;
    EXPECT_EQ(t.Value, kHook);
    return Fail(Error::New("disk full"));
  });
  EXPECT_TRUE(called);
  // The deletion went through but noting it didn't, and that counts as a failure. The error has to
  // hold both facts, or the person would not learn that the webhook is already gone.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "Deleted. Gone.; and it couldn't be noted in the alert: disk full");
}

// The command only writes a text for the person to send; the last check makes sure it doesn't
// touch the deletion.
TEST_F(IocCmd, BotReport) {
  auto r = Qvl({"ioc", "bot-report", "beef", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Compared as a whole, so any change of wording or spacing shows. The fingerprint and the date
  // come from the alert saved in SetUp, and the bot ID is cut from the front of the token.
  EXPECT_EQ(r.out,
            "\nTo\n  abuse@telegram.org\n\nSubject\n  Malware is sending stolen data to Telegram bot 987654321\n\n"
            "Message\n  Hello,\n  \n  A malicious program (an information stealer) that ran on my computer was set "
            "up to send what it steals to a Telegram bot. It was stopped before it could, but it is still out there "
            "and sends other people's passwords and files to this bot.\n  \n  Bot ID: 987654321\n  Bot token, as "
            "found in the program: " +
                kBot +
                "\n  The program's SHA-256: ab12\n  Seen: 5 March 2025, 14:07 UTC\n  \n  Please shut this bot down.\n"
                "  \n  Thank you.\n\n"
                "Send it from your own email, from any device. QVL doesn't send it for you.\n"
                "It holds the bot's ID and key, and the program's fingerprint: nothing of yours.\n"
                "Only Telegram can take a bot down: an outsider can't delete it, the way a Discord webhook can be "
                "deleted.\n");
  r = Qvl({"ioc", "bot-report", "beef", "2", "--json"});
  auto j = jsonf::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["details"]["n"], 2);
  EXPECT_EQ((*j)["details"]["report"]["botId"], "987654321");
  // As many notes as the plain text has closing lines after the message.
  EXPECT_EQ((*j)["details"]["report"]["notes"].size(), 3u);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace qvl::cli

// ---- canary, clipboard, miners -------------------------------------------------

namespace qvl::cli {
namespace {

// Runs the trap commands over saved default settings, counting service reloads and answering token
// registrations in place of the web service. As in the fixture above, each override stands below
// the members its lambda reads.
class TrapCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(MkdirAll(root.Path(), 0711));
    ASSERT_TRUE(config::SaveConfig(config::Config{}));
  }
  // Reads the secrets again on every call, so a check sees what the last command saved.
  config::Secrets Secrets() { return config::LoadSecrets().value(); }

  TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  // Shows whether a command told the service about a change: it should rise by one when something
  // was saved and stay put after a refusal.
  int reloads = 0;
  Override<decltype(detail::hooks::Reload)> reload{detail::hooks::Reload, [this]() -> Status {
                                                      ++reloads;
                                                      return Ok();
                                                    }};
  // The canary-token service: "web" registrations fail while `webDown`.
  std::vector<std::string> registered;
  bool webDown = false;
  Override<decltype(canary::hooks::Post)> post{
      canary::hooks::Post, [this](const canary::Context&, const canary::Request& req) -> Result<canary::Reply> {
        auto j = jsonf::Parse(req.body);
        const std::string kind = j ? (*j)["token_type"].get<std::string>() : "";
        // Recorded before the failure below, so `registered` counts tries and not successes; a
        // kind that fails and is made later appears twice.
        registered.push_back(kind + " " + (j ? (*j)["email"].get<std::string>() : ""));
        if (kind == "web" && webDown) return Fail(Error::New("Post: connection refused"));
        // One reply holds the fields of both kinds, web address and access key alike, so the same
        // text serves whichever was asked for.
        return canary::Reply{200, R"({"token":"t-)" + kind +
                                      R"(","auth_token":"a","token_url":"http://c.test/x","aws_access_key_id":"AKIA",)"
                                      R"("aws_secret_access_key":"s","region":"r"})"};
      }};
};

TEST_F(TrapCmd, CanaryTokens) {
  auto r = Qvl({"canary"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Canary tokens are off.  Make them: qvl canary on --email you@example.com\n");

  // The address is checked before any registration, which the empty list after it confirms.
  EXPECT_TRUE(Has(Qvl({"canary", "on", "--email", "not an address"}).err, "\"not an address\" isn't an email address"));
  EXPECT_TRUE(registered.empty());

  // One kind fails: the other is kept, with a warning.
  webDown = true;
  // The blanks around the address are trimmed before it is registered, as the expected entries
  // show.
  r = Qvl({"canary", "on", "--email", "  ann@example.com "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ 1 canary token(s), alerts go to ann@example.com\n! Post: connection refused\n"
            "Baits planted from now on carry them (`qvl bait remove` and `qvl bait add` plant one again).\n");
  EXPECT_EQ(registered, (std::vector<std::string>{"aws_keys ann@example.com", "web ann@example.com"}));
  // One token out of two is enough to save, switch canaries on and reload the service once.
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(config::LoadConfig().value().CanaryEnabled);

  // The address as JSON on standard input (its letter case doesn't make it
  // another address); only the missing kind is made, for the same address.
  webDown = false;
  r = Qvl({"canary", "on"}, R"({"email": "ANN@example.com"})");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("✓ 2 canary token(s), alerts go to ann@example.com\n")) << r.out;
  EXPECT_EQ(registered.back(), "web ann@example.com");
  // Two tries from the first run and one now: the access-key token that was already there was not
  // registered again.
  EXPECT_EQ(registered.size(), 3u);
  // Both there: the tokens keep writing where they were registered, so a new
  // address is refused rather than recorded, and nothing is registered.
  for (const auto& args : std::vector<std::vector<std::string>>{{"canary", "on", "--email", "cy@example.com"},
                                                                {"canary", "on"}}) {
    // Both rounds get the same JSON on standard input, and the first has the flag as well, so a
    // new address is refused whichever way it is given.
    r = Qvl(args, R"({"email": "cy@example.com"})");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Has(r.err, "your canary tokens already email ann@example.com, and a token keeps the address it was "
                           "made for: nothing was changed"))
        << r.err;
  }
  EXPECT_EQ(registered.size(), 3u);
  EXPECT_EQ(Secrets().Canary.Email, "ann@example.com");
  // One reload for each of the two runs that made a token; the two refusals added none.
  EXPECT_EQ(reloads, 2);

  r = Qvl({"canary"});
  EXPECT_EQ(r.out, "Canary tokens are on: aws_keys, web, emailing ann@example.com\n");
}

TEST_F(TrapCmd, CanaryAllFailing) {
  webDown = true;
  Override<decltype(canary::hooks::Post)> down{
      canary::hooks::Post,
      [](const canary::Context&, const canary::Request&) -> Result<canary::Reply> { return Fail(Error::New("down")); }};
  auto r = Qvl({"canary", "on", "--email", "ann@example.com"});
  EXPECT_EQ(r.code, 1);
  // One error for each kind, joined by a semicolon, so neither failure hides the other.
  EXPECT_TRUE(Has(r.err, "down; down")) << r.err;
  // With no token made there is nothing to tell the service, and canaries stay off.
  EXPECT_EQ(reloads, 0);
  EXPECT_TRUE(Has(Qvl({"canary"}).out, "off"));
}

TEST_F(TrapCmd, UnsupportedTraps) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"clipboard"}, {"clipboard", "on"}, {"clipboard", "off"}, {"clipboard", "test"}})
    EXPECT_TRUE(Has(Qvl(args).err, "the clipboard bait is not supported on macOS yet")) << args.back();
  for (const auto& args : std::vector<std::vector<std::string>>{{"miners"}, {"miners", "on"}, {"miners", "test"}})
    EXPECT_TRUE(Has(Qvl(args).err, "the miner trap is not supported on macOS yet")) << args.back();
  // The argument count is checked first, so one argument too many gets this message and not the
  // one about macOS.
  EXPECT_TRUE(Has(Qvl({"clipboard", "on", "off"}).err, "accepts at most 1 arg(s), received 2"));
  // The path doesn't exist, yet the answer is about the signature check: off Windows the result
  // doesn't depend on the file.
  EXPECT_TRUE(Has(Qvl({"signed-by-microsoft", "/no/such"}).err,
                  "/no/such isn't signed by Microsoft: checking for Microsoft's signature is only done on Windows"));
}

TEST_F(TrapCmd, ClipboardKey) {
  const std::string seed(32, 'a');  // 16 bytes
  // Keys follow from the seed alone, so the test can work out the same address and private key
  // that the command has to find later.
  auto keys = clipbait::KeysFromSeed(seed, paths::DataDir(), [](fmt::string_view, fmt::format_args) {});
  ASSERT_TRUE(keys);
  ASSERT_TRUE(MkdirAll(paths::DataDir(), 0755));
  const std::string eth = clipbait::Address(*keys, clipbait::kEthereum, 3);
  // Records the address as put out. That is what separates the two errors below: an address that
  // was not recorded, and a recorded one whose key can't be worked out.
  keys->Record(clipbait::kEthereum, 3, eth);

  EXPECT_TRUE(Has(Qvl({"clipboard", "key", "0xnothere"}).err, "0xnothere isn't an address QVL put out as a bait"));
  // No seed in the secrets: the key can't be made again.
  EXPECT_TRUE(Has(Qvl({"clipboard", "key", eth}).err,
                  "QVL put " + eth + " out, but its key can't be made again (was QVL reinstalled since?)"));
  config::Secrets sec;
  sec.ClipboardSeed = seed;
  ASSERT_TRUE(config::SaveSecrets(sec));
  // Asked for in lower case, though recorded as Address wrote it: letter case must not matter in
  // the lookup.
  auto r = Qvl({"clipboard", "key", ToLower(eth), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = jsonf::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["details"]["coin"], "ethereum");
  // Equal only if the command found coin and index 3 from the record and derived the key from the
  // saved seed, as neither is given on the command line.
  EXPECT_EQ((*j)["details"]["key"], clipbait::PrivateText(*keys, clipbait::kEthereum, 3));
  EXPECT_EQ((*j)["details"]["how"], "Use it in an Ethereum wallet (MetaMask and the like): import it as a private key.");
  r = Qvl({"clipboard", "key", eth});
  EXPECT_TRUE(Has(r.out, " Private key  " + clipbait::PrivateText(*keys, clipbait::kEthereum, 3) + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, " Anyone with this key can take what's there: don't share it.\n")) << r.out;
}

}  // namespace
}  // namespace qvl::cli
