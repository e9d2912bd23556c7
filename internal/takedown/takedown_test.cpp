// The takedown against real loopback peers: an HTTPS server with a CA made at
// test time stands for Discord's API, so the requests, the status lines and
// the headers are real.

#include "takedown/takedown.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "takedown/internal.h"
#include "takedown/report_json.h"

namespace qvl::takedown {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// 18 digits, within the 15 to 25 that an ID may have.
const std::string kID = "123456789012345678";
// 38 characters with both "_" and "-" and letters of either case, so a change that lowered or
// narrowed the token would show.
const std::string kToken = "abcDEF_ghi-JKLmnopqrstuvwxyz0123456789";
const std::string kHook = "https://discord.com/api/webhooks/" + kID + "/" + kToken;

// A CA and a server certificate for 127.0.0.1, made once with the openssl
// tool.
struct Certs {
  // The directory is a member so that the files last as long as the object: servers and clients
  // are given their paths, not their contents.
  testutil::TempDir dir;
  std::string ca, cert, key;
  // The order matters: the first command makes the CA and its key, the second the server's key and
  // signing request, and the third signs that request with the CA.
  Certs() {
    ca = dir / "ca.pem", cert = dir / "srv.pem", key = dir / "srv.key";
    // A client checks an IP address against subjectAltName, not against the common name, so the
    // certificate needs this extension to be accepted for 127.0.0.1.
    testutil::WriteText(dir / "ext", "subjectAltName=IP:127.0.0.1\n");
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:prime256v1";
    for (const std::string& c :
         {"req -x509 -newkey " + ec + " -nodes -keyout " + (dir / "ca.key") + " -out " + ca +
              " -days 2 -subj /CN=qvl-test-ca",
          "req -newkey " + ec + " -nodes -keyout " + key + " -out " + (dir / "srv.csr") + " -subj /CN=127.0.0.1",
          "x509 -req -in " + (dir / "srv.csr") + " -CA " + ca + " -CAkey " + (dir / "ca.key") +
              " -CAcreateserial -out " + cert + " -days 2 -extfile " + (dir / "ext")}) {
      Command cmd{.argv = {"/usr/bin/openssl"}};
      // The command is split at blanks and no shell is involved, so a temporary directory with a
      // blank in its path would break the arguments.
      for (auto& w : Split(c, " ")) cmd.argv.push_back(w);
      auto out = Run(cmd);
      // ADD_FAILURE records the problem and goes on; the tests that need the certificates then
      // fail with openssl's own words in the log.
      if (!out || !out->Success()) ADD_FAILURE() << "openssl " << c << ": " << (out ? out->err : out.error().Text());
    }
  }
};
// Made at the first call and then shared, so the openssl runs happen once per test process and a
// client's CA matches any server's certificate.
Certs& TheCerts() {
  static Certs c;
  return c;
}

struct Reply {
  int status = 204;
  std::string body;
  httplib::Headers headers;
  bool hold = false;  // never answer until the server stops
};

// Discord's webhook API on a loopback port: records each request and answers
// as told.
class Discord {
 public:
  // The server runs on a thread of its own, and the constructor returns only once it is running.
  // `mu_` guards what the handler shares with the test: `reply_`, `seen_` and `released_`.
  explicit Discord(bool tls = true) {
    if (tls) srv_ = std::make_unique<httplib::SSLServer>(TheCerts().cert.c_str(), TheCerts().key.c_str());
    else srv_ = std::make_unique<httplib::Server>();
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::unique_lock lock(mu_);
        // Recorded before any hold, so a request that gets no answer is still seen.
        seen_.push_back(req.method + " " + req.target);
        // Copied under the lock, so the answer can be built without it while a test sets the next
        // one.
        r = reply_;
        // The wait gives up the mutex, so Answer and Seen still work while a request is held.
        // Checking `released_` covers wakeups without a cause and a release that came first.
        if (r.hold) cv_.wait(lock, [this] { return released_; });
      }
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      if (!r.body.empty()) res.set_content(r.body, "application/json");
    };
    srv_->Delete(".*", handle);
    // GET is served and recorded too, so a request sent with that method would show up in Seen
    // instead of being lost.
    srv_->Get(".*", handle);
    // Binding comes before the thread starts, so `port_` is set once and can be read by TheClient
    // without a lock.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // Held handlers are let go first: one still waiting for `released_` would never finish, and the
  // server's thread could not be joined. The lock ends before the notification, so the woken
  // handlers can take it.
  ~Discord() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_->stop();
    thread_.join();
  }
  // The reply stays in force for later requests until the next call replaces it.
  void Answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // With `trusted` false the client has no HTTP settings of its own and falls back to the system's
  // roots, which don't know the test's CA. The scheme in the base follows the kind of server that
  // was made.
  Client TheClient(bool trusted = true) const {
    Client c;
    c.Base = std::string(dynamic_cast<httplib::SSLServer*>(srv_.get()) ? "https" : "http") + "://127.0.0.1:" +
             std::to_string(port_) + "/api/v10/webhooks/";
    if (trusted) c.HTTP = HTTPClient{.CAFile = TheCerts().ca};
    return c;
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Reply reply_;
  std::vector<std::string> seen_;
};

TEST(Webhook, AcceptsPlainDiscordAddressesOnly) {
  const std::string tail = "/webhooks/" + kID + "/" + kToken;
  // An empty `error` means that the address must be accepted. The refusals follow Webhook's order:
  // an address that can't be parsed, then the extra parts, the host and the path. So "%zz" is "not
  // a web address", while the well-formed "%41" gets as far as the path. The other path cases sit
  // just outside a limit: three version digits, an ID of 14 digits, a token of 19 characters.
  struct Case {
    std::string address, error;
  } cases[] = {
      {"  " + kHook + "\n", ""},
      {"HTTPS://Canary.Discord.com/api/v10" + tail, ""},
      {"https://ptb.discord.com/api/v9" + tail, ""},
      {"https://discordapp.com/api" + tail, ""},
      {"https://discord.com/api" + tail + "?wait=true", "not a plain Discord webhook address"},
      {"https://discord.com/api" + tail + "#x", "not a plain Discord webhook address"},
      {"https://discord.com:443/api" + tail, "not a plain Discord webhook address"},
      {"https://me@discord.com/api" + tail, "not a plain Discord webhook address"},
      {"http://discord.com/api" + tail, "not a plain Discord webhook address"},
      {"https:discord.com/api" + tail, "not a plain Discord webhook address"},
      {"https://discord.com.evil.test/api" + tail, "not a Discord address"},
      {"https://disc0rd.com/api" + tail, "not a Discord address"},
      {"https://discord.com/api/v100" + tail, "not a Discord webhook's address"},
      {"https://discord.com/api/webhooks/12345678901234/" + kToken, "not a Discord webhook's address"},
      {"https://discord.com/api/webhooks/" + kID + "/" + std::string(19, 'a'), "not a Discord webhook's address"},
      {"https://discord.com/api" + tail + "/slack", "not a Discord webhook's address"},
      {"https://discord.com/api/webhooks/" + kID + "/" + kToken + "%41", "not a Discord webhook's address"},
      {"https://discord.com/api" + tail + "%zz", "not a web address"},
      {"https://discord.com/api\x01" + tail, "not a web address"},
      {":nothing", "not a web address"},
  };
  for (const auto& c : cases) {
    auto w = Webhook(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(w) << c.address << ": " << w.error().Text();
      EXPECT_EQ(w->ID, kID);
      // Compared exactly: the address with capitals in scheme and host must still yield the token
      // with its case unchanged.
      EXPECT_EQ(w->Token, kToken);
    } else {
      ASSERT_FALSE(w) << c.address;
      EXPECT_EQ(w.error().Text(), c.error) << c.address;
    }
  }
}

TEST(Webhook, DeleteAnswersInWords) {
  Discord d;
  // `words` is a part that the sentence must contain, and `wait` is zero except for a 429. The 429
  // rows cover the fallbacks: a retry_after of 0 and a header too long for int64_t both end at a
  // minute, while 100000 seconds and 1e300 are cut to a day. The message of 130 letters must come
  // back as 120 and "…".
  struct Case {
    Reply reply;
    std::string state, words;
    std::chrono::nanoseconds wait = 0ns;
  } cases[] = {
      {{.status = 204}, "deleted", "Deleted. Discord took the webhook down"},
      {{.status = 200, .body = "{}"}, "deleted", "Deleted."},
      {{.status = 404, .body = R"({"message": "Unknown Webhook", "code": 10015})"}, "already-gone", "already gone"},
      {{.status = 401}, "failed", "Discord refused the key QVL found for it."},
      {{.status = 403, .body = R"({"message": "Missing\nAccess", "code": 50001})"},
       "failed",
       "Discord refused (403 Forbidden: Missing Access). The webhook may still work."},
      {{.status = 400, .body = "{\"message\": \"" + std::string(130, 'x') + "\"}"},
       "failed",
       "Discord refused (400 Bad Request: " + std::string(120, 'x') + "…). The webhook may still work."},
      {{.status = 405, .body = "not json"}, "failed", "Discord refused (405 Method Not Allowed). The webhook"},
      {{.status = 301, .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}},
       "failed",
       "Discord refused (301 Moved Permanently). The webhook may still work."},
      {{.status = 502}, "failed", "Discord had a problem (502 Bad Gateway). The webhook may still work: try again"},
      {{.status = 429, .body = R"({"retry_after": 1.5})"},
       "rate-limited",
       "Discord asked to wait before trying again (2 seconds). Nothing was deleted yet.",
       1500ms},
      {{.status = 429, .headers = {{"Retry-After", " 120 "}}}, "rate-limited", "(about 2 minutes)", 2min},
      {{.status = 429, .body = R"({"retry_after": 0})"}, "rate-limited", "(about 1 minutes)", 60s},
      {{.status = 429, .body = R"({"retry_after": 100000})"}, "rate-limited", "(about 24 hours)", 24h},
      {{.status = 429, .body = R"({"retry_after": 1e300})"}, "rate-limited", "(about 24 hours)", 24h},
      {{.status = 429, .headers = {{"Retry-After", "99999999999999999999"}}}, "rate-limited", "(about 1 minutes)", 60s},
  };
  for (const auto& c : cases) {
    d.Answer(c.reply);
    // One server serves all the cases and its list keeps growing, so the count before the call is
    // what shows how many requests this case made.
    const size_t before = d.Seen().size();
    const Outcome o = d.TheClient().DeleteWebhook(Context::WithTimeout(30s), kHook);
    EXPECT_EQ(o.State, c.state) << c.reply.status << ": " << o.Words;
    EXPECT_THAT(o.Words, HasSubstr(c.words));
    EXPECT_EQ(o.Wait, c.wait) << c.reply.status;
    // The token is part of the request's address, so an error or status text that quoted the
    // address would give it away here.
    EXPECT_THAT(o.Words, Not(HasSubstr(kToken)));
    const auto seen = d.Seen();
    ASSERT_EQ(seen.size(), before + 1) << "one request, no redirect followed";
    // kHook has no version in its path, yet "/api/v10/" is expected, which shows that the request
    // is built from the base and the two parts.
    EXPECT_EQ(seen.back(), "DELETE /api/v10/webhooks/" + kID + "/" + kToken);
  }
}

TEST(Webhook, DeleteFailuresKeepTheKeyOut) {
  Discord d;
  // A refused address: no request at all.
  Outcome o = d.TheClient().DeleteWebhook({}, "https://discord.example/api/webhooks/" + kID + "/" + kToken);
  EXPECT_EQ(o.State, "failed");
  EXPECT_EQ(o.Words, "QVL didn't try: not a Discord address.");
  EXPECT_TRUE(d.Seen().empty());

  // A server whose certificate the system doesn't trust.
  o = d.TheClient(false).DeleteWebhook({}, kHook);
  EXPECT_EQ(o.State, "failed");
  EXPECT_THAT(o.Words, ::testing::StartsWith("QVL couldn't reach Discord ("));
  EXPECT_THAT(o.Words, ::testing::EndsWith("). The webhook may still work: try again once this computer is online."));
  // The TLS handshake fails before any HTTP is sent, so the server has recorded nothing.
  EXPECT_TRUE(d.Seen().empty());

  // Nobody listening.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname reads it back, and closing the
  // socket leaves nobody listening there.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  Client c{.HTTP = {}, .Base = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x/"};
  o = c.DeleteWebhook({}, kHook);
  EXPECT_THAT(o.Words, ::testing::StartsWith("QVL couldn't reach Discord ("));
  EXPECT_THAT(o.Words, Not(HasSubstr(kToken)));

  // Plain http is for this machine only: the key never leaves it unencrypted.
  c.Base = "http://discord.test/api/v10/webhooks/";
  o = c.DeleteWebhook({}, kHook);
  EXPECT_EQ(o.State, "failed");
  // These words belong to detail::ErrBadRequest and tell a request that was refused on this side
  // from a peer that couldn't be reached.
  EXPECT_THAT(o.Words, ::testing::StartsWith("QVL couldn't make the request: "));
  EXPECT_THAT(o.Words, Not(HasSubstr(kToken)));
}

TEST(Webhook, DeleteOverPlainHTTPAndTimeOut) {
  Discord d(false);
  // Plain http works here because the base is a loopback address. No Answer was set, so the
  // default reply of 204 applies.
  EXPECT_EQ(d.TheClient(false).DeleteWebhook({}, kHook).State, "deleted");

  d.Answer({.hold = true});
  // Here the caller's deadline of 300 ms ends the call, well before the 20 s that a client without
  // settings allows.
  const Outcome o = d.TheClient(false).DeleteWebhook(Context::WithTimeout(300ms), kHook);
  EXPECT_EQ(o.State, "failed");
  EXPECT_EQ(o.Words, "Discord didn't answer in time. The webhook may still work: try again in a while.");
  Client own = d.TheClient(false);
  own.HTTP = HTTPClient{.Timeout = 200ms};
  // The context has no deadline this time, so the client's own 200 ms must end the call, and the
  // person is told the same.
  EXPECT_EQ(own.DeleteWebhook({}, kHook).Words, o.Words);
}

TEST(Takedown, WaitWordsAndClip) {
  // The rows sit on the edges of the rounding and of the units: 1500 ms goes up to 2 and 1499 ms
  // down to 1, 60 s is the first wait told in minutes, and 2 h the first in hours.
  struct Case {
    std::chrono::nanoseconds d;
    std::string words;
  } cases[] = {{1500ms, "2 seconds"},         {1499ms, "1 seconds"},           {59s, "59 seconds"},
               {60s, "about 1 minutes"},      {90s, "about 2 minutes"},        {119min, "about 119 minutes"},
               {2h, "about 2 hours"},         {150min, "about 3 hours"},       {24h, "about 24 hours"}};
  for (const auto& c : cases) EXPECT_EQ(WaitWords(c.d), c.words) << c.d.count();
  // Both the tab and 0x7f become blanks, and a text within the limit gets no "…".
  EXPECT_EQ(detail::clip("a\tb\x7f", 10), "a b ");
  EXPECT_EQ(detail::clip("abcdef", 3), "abc…");
  EXPECT_EQ(detail::clip("ab\xc3\xa9", 3), "ab…") << "never cut inside a character";
}

TEST(Bot, IDsOfTokens) {
  const std::string key(35, 'A');
  // An empty `id` means that the token must be refused. The accepted rows touch the limits (5 and
  // 12 digits, keys of 30 and 64 characters), and the refused ones lie one step beyond them or
  // have a blank or a dot in the key.
  struct Case {
    std::string token, id;
  } cases[] = {
      {"12345:" + std::string(30, 'a'), "12345"},
      {" 123456789:" + key + "\n", "123456789"},
      {"123456789012:" + std::string(64, '_'), "123456789012"},
      {"1234:" + key, ""},
      {"1234567890123:" + key, ""},
      {"123456789:" + std::string(29, 'a'), ""},
      {"123456789:" + std::string(65, 'a'), ""},
      {"123456789: " + key, ""},
      {"123456789:AA.bcdefghijklmnopqrstuvwxyz012345", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BotID(c.token), c.id) << c.token;
}

TEST(Bot, Report) {
  const std::string token = "987654321:AAbcdefghijklmnopqrstuvwxyz01234567";
  // The time is 15:07 at an offset of 3600 seconds, so the letter must say 14:07 UTC. The blanks
  // around the token must not appear in it.
  auto r = BotReport("  " + token + " ", "ab12", Time::Date(2025, 3, 5, 15, 7, 30, 0, 3600));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->To, "abuse@telegram.org");
  EXPECT_EQ(r->Subject, "Malware is sending stolen data to Telegram bot 987654321");
  EXPECT_EQ(r->BotID, "987654321");
  EXPECT_EQ(r->Body,
            "Hello,\n\nA malicious program (an information stealer) that ran on my computer was set up to send what "
            "it steals to a Telegram bot. It was stopped before it could, but it is still out there and sends other "
            "people's passwords and files to this bot.\n\nBot ID: 987654321\nBot token, as found in the program: " +
                token +
                "\nThe program's SHA-256: ab12\nSeen: 5 March 2025, 14:07 UTC\n\nPlease shut this bot down.\n\n"
                "Thank you.\n");
  ASSERT_EQ(r->Notes.size(), 3u);
  EXPECT_EQ(r->Notes[0], "Send it from your own email, from any device. QVL doesn't send it for you.");

  // An empty hash and a zero time drop their lines altogether, so the closing request follows
  // directly on the token's line.
  auto bare = BotReport(token, "", Time());
  ASSERT_TRUE(bare);
  EXPECT_THAT(bare->Body, Not(HasSubstr("SHA-256")));
  EXPECT_THAT(bare->Body, Not(HasSubstr("Seen:")));
  EXPECT_THAT(bare->Body, HasSubstr(token + "\n\nPlease shut this bot down."));

  const std::string j = jsonf::Marshal(*bare);
  EXPECT_THAT(j, HasSubstr("\"botId\": \"987654321\""));
  // The order of the fields is checked as well as their names: "to" has to come before "notes".
  EXPECT_LT(j.find("\"to\""), j.find("\"notes\""));

  // Four digits are one too few for a bot ID, so the report is refused instead of being written
  // with an empty one.
  auto bad = BotReport("1234:" + std::string(35, 'A'), "", Time());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "not a Telegram bot token");
}

}  // namespace
}  // namespace qvl::takedown
