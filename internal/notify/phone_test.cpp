// The phone half against real loopback peers: an HTTPS server with a CA made
// at test time stands for ntfy, Pushover and Discord; Debian's aiosmtpd for
// e-mail.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/guarded.h"
#include "base/jsonf.h"
#include "base/testutil.h"
#include "base/text.h"
#include "notify/internal.h"
#include "notify/notify.h"

// POSIX leaves it to the program to declare this; Smtpd hands it on to the child process.
extern char** environ;

namespace qvl::notify {
namespace {

using namespace detail;
using ::testing::HasSubstr;
using ::testing::Not;

// A CA and a server certificate for ntfy.test, pushover.test, discord.test
// and 127.0.0.1, made once with the openssl tool; and a second CA that
// signed nothing.
struct Certs {
  testutil::TempDir dir;
  std::string ca, other, cert, key;
  Certs() {
    ca = dir / "ca.pem", other = dir / "other.pem", cert = dir / "srv.pem", key = dir / "srv.key";
    // The client checks the host name against this list, so each name a test connects to over TLS
    // has to be in it. The mail tests connect to the bare address, hence the IP entry.
    testutil::WriteText(dir / "ext", "subjectAltName=DNS:ntfy.test,DNS:pushover.test,DNS:discord.test,IP:127.0.0.1\n");
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:prime256v1";
    // The order matters: the last command signs srv.csr with ca.key, and both come from the
    // commands before it.
    for (const std::string& c : {
             "req -x509 -newkey " + ec + " -nodes -keyout " + (dir / "ca.key") + " -out " + ca + " -days 2 -subj /CN=qvl-test-ca",
             "req -x509 -newkey " + ec + " -nodes -keyout " + (dir / "o.key") + " -out " + other + " -days 2 -subj /CN=qvl-other-ca",
             "req -newkey " + ec + " -nodes -keyout " + key + " -out " + (dir / "srv.csr") + " -subj /CN=ntfy.test",
             "x509 -req -in " + (dir / "srv.csr") + " -CA " + ca + " -CAkey " + (dir / "ca.key") +
                 " -CAcreateserial -out " + cert + " -days 2 -extfile " + (dir / "ext")}) {
      Command cmd{.argv = {"/usr/bin/openssl"}};
      // The words are split at spaces and no shell is involved, so the temporary directory's path
      // must not contain a space.
      for (auto& w : Split(c, " ")) cmd.argv.push_back(w);
      auto out = Run(cmd);
      // This records a failure but doesn't stop the constructor; SetUp in the Phone fixture then
      // ends the test if the certificate is missing.
      if (!out || !out->Success()) ADD_FAILURE() << "openssl " << c << ": " << (out ? out->err : out.error().Text());
    }
  }
};
// Built at the first call and kept until the program ends, so openssl runs once for all tests and
// the files outlive each server that uses them.
Certs& TheCerts() {
  static Certs c;
  return c;
}

struct Seen {
  std::string method, path, body;
  std::multimap<std::string, std::string> headers;
  std::string Header(const std::string& k) const {
    for (const auto& [n, v] : headers)
      if (EqualFold(n, k)) return v;
    return "<none>";
  }
  bool Has(const std::string& k) const { return Header(k) != "<none>"; }
};

// An HTTPS server that records each request and answers as told.
class Web {
 public:
  Web() : srv_(TheCerts().cert.c_str(), TheCerts().key.c_str()) {
    // Only POST has a handler, so a request with another method would not be recorded. The handler
    // runs on the server's own threads while the test reads the results, which is why both shared
    // fields are Guarded.
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The target is the path as it came over the wire. The decoded path would hide whether the
      // topic's slash was sent as %2F.
      Seen s{req.method, req.target, req.body, {}};
      for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
      auto r = reply_.lock();
      // Recorded before the answer goes out, so a test whose send has returned finds its request
      // in Last().
      seen_.lock()->push_back(s);
      res.status = r->first;
      res.set_content(r->second, "text/plain");
    });
    // The port is bound before the thread starts, so Base() and Port() are right as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Web() {
    // Stopping makes listen_after_bind return, which the join waits for. A thread destroyed while
    // still joinable would end the whole program.
    srv_.stop();
    thread_.join();
  }
  void Reply(int status, std::string body) { *reply_.lock() = {status, std::move(body)}; }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<Seen> SeenAll() { return *seen_.lock(); }
  // Gives an empty Seen if nothing has arrived, so a comparison fails cleanly instead of reading
  // past an empty list.
  Seen Last() {
    auto s = seen_.lock();
    return s->empty() ? Seen{} : s->back();
  }
  std::string Base(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  httplib::SSLServer srv_;
  int port_ = 0;
  // Started in the constructor's body, when the fields declared below already exist, and joined in
  // the destructor's body, before any field is destroyed.
  std::thread thread_;
  Guarded<std::pair<int, std::string>> reply_{std::in_place, 200, ""};
  Guarded<std::vector<Seen>> seen_;
};

class Phone : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(TheCerts().cert)); }
  Status SendWith(const config::PhoneConfig& p, const Message& m) {
    return Sender{.Phone = p, .Cache = &cache_}.Send(Context{}, m);
  }
  // The default topic has a slash and a space and the server address ends in a slash, so each test
  // that uses this also goes through the escaping and the trimming.
  config::PhoneConfig Ntfy(const std::string& topic = "a/b c", const std::string& token = "") {
    config::PhoneConfig p;
    p.Kind = "ntfy";
    p.Ntfy = {.Server = web_.Base("ntfy.test") + "/", .Topic = topic, .Token = token};
    return p;
  }

  Web web_;
  DialCache cache_;
  std::vector<std::string> looked_;
  bool resolverUp_ = true;
  // The lambda reaches looked_ and resolverUp_ through this, so it is declared after them and
  // destroyed before them. Names under .test lead to the loopback server, while the URL keeps the
  // name that TLS checks.
  Override<decltype(hooks::LookupHost)> lookup_{
      hooks::LookupHost, [this](std::string_view h, std::chrono::milliseconds) -> Result<std::vector<std::string>> {
        looked_.emplace_back(h);
        // Comes before the name is looked at, so names that resolved earlier fail as well once the
        // flag is off.
        if (!resolverUp_) return Fail("lookup " + std::string(h) + ": server misbehaving");
        if (h.ends_with(".test")) return std::vector<std::string>{"127.0.0.1"};
        return Fail("lookup " + std::string(h) + ": no such host");
      }};
  Override<std::string> ca_{hooks::CAFile, TheCerts().ca};
  Override<std::function<std::string()>> device_{hooks::DeviceName, [] { return std::string("mac-1"); }};
};

TEST_F(Phone, NtfyRequest) {
  const Message m{"Caught ✓ “evil”\r\nBcc: x@evil.test", "body ✓ stays", 5};
  ASSERT_TRUE(SendWith(Ntfy("a/b c", "tk_0123456789"), m));
  Seen s = web_.Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/a%2Fb%20c");
  // The tick, the curly quotes and the line break are gone. The two spaces that stood around the
  // tick are both left, and the Bcc text is now just part of the title.
  EXPECT_EQ(s.Header("Title"), "Caught  evilBcc: x@evil.test");
  EXPECT_FALSE(s.Has("Bcc"));
  EXPECT_EQ(s.Header("Priority"), "5");
  EXPECT_EQ(s.Header("Tags"), "rotating_light");
  EXPECT_EQ(s.Header("Authorization"), "Bearer tk_0123456789");
  EXPECT_EQ(s.body, "body ✓ stays");
  // The default has no token, so no Authorization header may be sent, not even an empty one.
  ASSERT_TRUE(SendWith(Ntfy(), {"t", "b", 2}));
  EXPECT_FALSE(web_.Last().Has("Authorization"));
  EXPECT_EQ(web_.Last().Header("Priority"), "2");
}

TEST_F(Phone, PushoverAndDiscordRequests) {
  Override api(hooks::PushoverAPI, web_.Base("pushover.test"));
  config::PhoneConfig p;
  p.Kind = "pushover";
  p.Pushover = {.AppToken = "app&token", .UserKey = "user key"};
  // 5 and 4 are the two sides of the line between Pushover's "1" and "0".
  for (auto [prio, want] : {std::pair{5, "1"}, {4, "0"}}) {
    ASSERT_TRUE(SendWith(p, {"T i", "b=1", prio}));
    Seen s = web_.Last();
    EXPECT_EQ(s.path, "/1/messages.json");
    EXPECT_EQ(s.Header("Content-Type"), "application/x-www-form-urlencoded");
    // Comparing the whole body fixes the field order and the escaping together: "=" as %3D, "&" as
    // %26 and a space as "+".
    EXPECT_EQ(s.body, std::string("message=b%3D1&priority=") + want + "&title=T+i&token=app%26token&user=user+key");
  }
  config::PhoneConfig d;
  d.Kind = "discord";
  d.Discord.WebhookURL = web_.Base("discord.test") + "/api/webhooks/123456789012/secret-token-value";
  for (auto [prio, color] : {std::pair{5, 15026253}, {4, 16098851}}) {
    ASSERT_TRUE(SendWith(d, {"@everyone", "b", prio}));
    Seen s = web_.Last();
    EXPECT_EQ(s.path, "/api/webhooks/123456789012/secret-token-value");
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
    auto j = jsonf::Parse(s.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["username"], "Quorvel");
    // The title arrives unchanged; the empty parse list checked below is what keeps it from
    // pinging anyone.
    EXPECT_EQ((*j)["embeds"][0]["title"], "@everyone");
    EXPECT_EQ((*j)["embeds"][0]["description"], "b");
    EXPECT_EQ((*j)["embeds"][0]["color"], color);
    EXPECT_EQ((*j)["allowed_mentions"]["parse"], jsonf::Json::array());
  }
}

TEST_F(Phone, StatusCodesAndMaskedErrorBodies) {
  const std::string token = "tk_secret_value_1";
  // 299 is the last status that counts as delivered and 300 the first that doesn't.
  for (auto [status, ok] : {std::pair{204, true}, {299, true}, {300, false}}) {
    web_.Reply(status, "");
    EXPECT_EQ(static_cast<bool>(SendWith(Ntfy(), {"t", "b", 3})), ok) << status;
  }
  // The server sends back the token as it is and the topic in its path-escaped form, so masking
  // has to find both spellings. The leading spaces are expected to be trimmed away.
  std::string echo = "  bad token " + token + " topic a%2Fb%20c ";
  echo += std::string(2048, 'x');
  web_.Reply(401, echo);
  auto st = SendWith(Ntfy("a/b c", token), {"t", "b", 3});
  ASSERT_FALSE(st);
  const std::string want = "ntfy.test:" + std::to_string(web_.Port()) + ": HTTP 401: bad token [hidden] topic [hidden] ";
  EXPECT_TRUE(st.error().Text().starts_with(want)) << st.error().Text();
  EXPECT_THAT(st.error().Text(), Not(HasSubstr(token)));
  // The answer is over 2048 bytes long, but at most 512 bytes may follow the expected start, so a
  // long error page can't fill the message.
  EXPECT_LE(st.error().Text().size(), want.size() + 512);
}

TEST_F(Phone, CacheCarriesAHostWhileTheResolverFails) {
  // This send resolves the name and fills the cache that the next one depends on.
  ASSERT_TRUE(SendWith(Ntfy(), {"t", "b", 3}));
  EXPECT_EQ(cache_.Snapshot(), (std::map<std::string, std::vector<std::string>>{{"ntfy.test", {"127.0.0.1"}}}));
  resolverUp_ = false;
  ASSERT_TRUE(SendWith(Ntfy(), {"t", "b", 3}));  // from the cache; TLS still checks ntfy.test
  EXPECT_EQ(web_.SeenAll().size(), 2u);
  config::PhoneConfig p = Ntfy();
  // Same server and port, but this name was never resolved, so there is no cached address to fall
  // back on.
  p.Ntfy.Server = web_.Base("never.test");
  auto st = SendWith(p, {"t", "b", 3});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              HasSubstr("resolve never.test: lookup never.test: server misbehaving (and no cached address)"));
  cache_.Refresh(Context{}, {"", "127.0.0.1", "ntfy.test"});  // a failed refresh keeps the entry
  EXPECT_EQ(cache_.Snapshot().at("ntfy.test"), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(Phone, WrongCAFails) {
  // Replaces the fixture's CA for this test only. The server's certificate was signed by the first
  // CA, so the chain can't be verified.
  Override ca(hooks::CAFile, TheCerts().other);
  auto st = SendWith(Ntfy(), {"t", "b", 3});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("certificate"));
  // The handshake fails before the request is written, so the title and body never reach the
  // server.
  EXPECT_TRUE(web_.SeenAll().empty());
}

TEST_F(Phone, BadSettingsAndSilentPeers) {
  // With no channel chosen, sending succeeds without doing anything and there is no host to list.
  EXPECT_TRUE(SendWith({}, {"t", "b", 3}));
  EXPECT_TRUE((Sender{.Phone = {}, .Cache = &cache_}.Hosts().empty()));
  config::PhoneConfig p;
  p.Kind = "pager\n";
  EXPECT_EQ(SendWith(p, {}).error().Text(), "unknown phone channel \"pager\\n\"");
  p = Ntfy();
  // An ntfy server address with a path is refused by the settings check, so the server below must
  // have seen nothing.
  p.Ntfy.Server = web_.Base("ntfy.test") + "/topic-x";
  auto st = SendWith(p, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("not sent: ")) << st.error().Text();
  EXPECT_TRUE(web_.SeenAll().empty());
  p = {};
  p.Kind = "discord";
  // The space makes the host invalid. The error is about the address itself, yet it must not
  // repeat the token at its end.
  p.Discord.WebhookURL = "https://disc ord.test/api/webhooks/123456789/tokentokentoken";
  st = SendWith(p, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("the address: ")) << st.error().Text();
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("tokentokentoken")));

  // A peer that takes the connection and never answers: the caller's
  // deadline ends the wait.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept: the kernel completes the TCP connection from the backlog, so the
  // client connects and then waits for a TLS answer that doesn't come.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  // Port 0 let the kernel choose; this reads back the number it picked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  p = Ntfy();
  p.Ntfy.Server = "https://ntfy.test:" + std::to_string(ntohs(a.sin_port));
  Context ctx{.Stop = {}, .Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300)};
  st = Sender{.Phone = p, .Cache = &cache_}.Send(ctx, {"t", "b", 3});
  // Closed before the checks, so a failing ASSERT can't leave the socket open.
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("ntfy.test:"));
}

TEST(PhoneText, MessagesFromAlertsAndAutopsies) {
  Override dev(hooks::DeviceName, [] { return std::string("mac-1"); });
  alerts::Alert a;
  a.ID = "20240102-030405-abcd";
  a.Tier = "critical";
  a.Title = "Caught";
  a.Summary = "It read your wallet.";
  a.Baits = {{.Name = "Exodus", .Access = "read"}};
  // U+202E reverses the direction of the text after it and can disguise a file name. The body must
  // show it as a visible mark.
  a.Process = alerts::Process{.PID = 7, .Image = "/tmp/e\u202Evil"};
  a.Actions = {{.Action = "freeze", .OK = true}, {.Action = "kill", .OK = false}};
  a.Learning = true;
  Message m = FromAlert(a);
  EXPECT_EQ(m.Title, "Caught (mac-1)");
  EXPECT_EQ(m.Priority, 5);
  // No signature is set, so the process counts as unsigned, and without an origin there is no line
  // for it. The text ends with the ID and no line break.
  EXPECT_EQ(m.Body, "It read your wallet.\n• read Exodus\nProcess: e‹U+202E›vil (pid 7)\nPath: /tmp/e‹U+202E›vil\n"
                    "Signature: unsigned\n✓ freeze\n✗ kill\n(learning mode: no action taken)\nAlert 20240102-030405-abcd");
  // The tier is still critical, so this shows that the test flag overrides a priority of 5.
  a.Test = true;
  m = FromAlert(a);
  EXPECT_EQ(m.Title, "[TEST] Caught (mac-1)");
  EXPECT_EQ(m.Priority, 3);

  // The headline and the sent value come from the JSON in Other, the numbered steps from Steps.
  // "sent" isn't "nothing", so the urgent title is used.
  a.Autopsy = alerts::Autopsy{.Steps = {"Move coins"}, .Other = R"({"headline":"It opened 1 store.","sent":"sent"})"};
  m = FromAutopsy(a);
  EXPECT_EQ(m.Title, "What e\u202Evil had already opened (mac-1)");
  EXPECT_EQ(m.Priority, 5);
  EXPECT_EQ(m.Body, "It opened 1 store.\n1. Move coins\nFull report, on the Mac: in Terminal, run sudo qvl reports");
  EXPECT_EQ(cleanName("Mac\u202E Book\r\n-Pro_1.local"), "MacBook-Pro_1.local");
}

TEST(PhoneText, SecretsAreMaskedInEverySpelling) {
  config::PhoneConfig p;
  p.Kind = "discord";
  // The token has spaces, so its raw, path-escaped and query-escaped forms all differ. "truetrue"
  // has 8 characters, just enough to count as a secret; "x" and "wait" are too short.
  p.Discord.WebhookURL = "https://discord.com/api/webhooks/123456789012/tok en token/x?wait=truetrue";
  auto e = hidden(Error::New("at https://discord.com/api/webhooks/123456789012/tok en token/x?wait=truetrue: "
                             "123456789012 tok%20en%20token tok+en+token truetrue webhooks"),
                  p);
  // The whole URL becomes a single mark because it is replaced before its parts. The four marks
  // after it are the number, the two escaped token forms and "truetrue"; "webhooks" stays.
  EXPECT_EQ(e.Text(), "at [hidden]: [hidden] [hidden] [hidden] [hidden] webhooks");
  p = {};
  p.Kind = "email";
  p.Email.Password = "abc";  // three characters or fewer: not masked
  EXPECT_EQ(hidden(Error::New("abc"), p).Text(), "abc");
}

// ---- E-mail against Debian's aiosmtpd ----------------------------------------

class Smtpd {
 public:
  Smtpd(const std::string& mode, int port, const std::string& out) {
    std::vector<std::string> args = {"/usr/bin/python3", QVL_NOTIFY_TESTDATA "/smtpd.py", mode, std::to_string(port),
                                     TheCerts().cert, TheCerts().key, "alice", "s3cret-pass", out};
    std::vector<char*> argv;
    // The pointers lead into the strings in args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (out + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added: the log is opened as standard output first,
    // then standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // A pid of 0 marks a failed start. It skips the wait below and keeps the destructor from
    // calling kill with 0, which would signal the test's own process group.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // Waits up to 200 times 50 ms, or 10 seconds, for the script to write "ready" to its log.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (testutil::ReadText(out + ".log").find("ready") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "smtpd did not start: " << testutil::ReadText(out + ".log");
  }
  ~Smtpd() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the child, so no zombie is left and its port is released before the next test.
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

// Binds to port 0 so that the kernel picks a number, then closes the socket so that the mail
// server can bind to it.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Mail : public ::testing::Test {
 protected:
  config::PhoneConfig Email(int port) {
    config::PhoneConfig p;
    p.Kind = "email";
    // The host is an address, which the certificate covers with its IP entry. Two recipients show
    // that the list is split for the SMTP commands but stays whole in the To header.
    p.Email = {.Host = "127.0.0.1", .Port = port, .Username = "alice", .Password = "s3cret-pass",
               .From = "qvl@x.test", .To = "a@x.test, b@y.test"};
    return p;
  }
  // The server writes one JSON object per line; lines that don't parse, such as the empty one
  // after the last line break, are skipped.
  std::vector<jsonf::Json> Received() {
    std::vector<jsonf::Json> out;
    for (const auto& l : Split(testutil::ReadText(out_), "\n"))
      if (auto j = jsonf::Parse(l)) out.push_back(*j);
    return out;
  }
  Status SendWith(const config::PhoneConfig& p, const Message& m) {
    return Sender{.Phone = p, .Cache = &cache_}.Send(Context{}, m);
  }

  testutil::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it.
  std::string out_ = tmp_ / "mail.jsonl";
  DialCache cache_;
  Override<std::string> ca_{hooks::CAFile, TheCerts().ca};
};

TEST_F(Mail, StartTLSDeliversExactHeadersAndLines) {
  const int port = FreePort();
  Smtpd srv("starttls", port, out_);
  // A line with a single dot ends a message in SMTP, so dots at the start of a line must be
  // doubled on the way and arrive as they were written.
  const Message m{"Caught\r\nBcc: x@evil.test", "line one\n.\n..dots\nend ✓", 5};
  ASSERT_TRUE(SendWith(Email(port), m));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["helo"], "localhost");
  EXPECT_EQ(got[0]["from"], "qvl@x.test");
  EXPECT_EQ(got[0]["rcpt"], jsonf::Json::array({"a@x.test", "b@y.test"}));
  EXPECT_EQ(got[0]["logins"], jsonf::Json::parse(R"([["PLAIN","alice"]])"));
  // The bare line breaks in the body arrive as CRLF, and a last one is there although the message
  // had none, because SMTP ends the data on a line of its own.
  EXPECT_EQ(got[0]["data"],
            "From: QVL <qvl@x.test>\r\nTo: a@x.test, b@y.test\r\nSubject: CaughtBcc: x@evil.test\r\nMIME-Version: "
            "1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nline one\r\n.\r\n..dots\r\nend ✓\r\n");

  auto bad = Email(port);
  bad.Email.Password = "wrong-password-1";
  auto st = SendWith(bad, m);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("127.0.0.1:"));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("wrong-password-1")));
  bad = Email(port);
  // mailText refuses an address with a line break, so the second command never becomes part of the
  // SMTP dialogue.
  bad.Email.To = "a@x.test\r\nRCPT TO:<c@evil.test>";
  EXPECT_FALSE(SendWith(bad, m));
  // Still only the first message: neither the wrong password nor the bad address delivered
  // anything.
  EXPECT_EQ(Received().size(), 1u);
}

TEST_F(Mail, NoStartTLSIsRefusedEvenWithoutAUser) {
  const int port = FreePort();
  Smtpd srv("plain", port, out_);
  auto p = Email(port);
  // Without a user name there is no login, but the message must still not go out unencrypted.
  p.Email.Username.clear();
  auto st = SendWith(p, {"t", "b", 3});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "127.0.0.1 doesn't offer STARTTLS; refusing to send credentials in clear text");
  EXPECT_TRUE(Received().empty());
}

TEST_F(Mail, ImplicitTLSOnPort465WhenNoPortIsSet) {
  if (getuid() != 0) GTEST_SKIP() << "port 465 needs root";
  Smtpd srv("implicit", 465, out_);
  // Port 0 stands for "not set"; with implicit TLS the send then has to choose 465 by itself.
  auto p = Email(0);
  p.Email.ImplicitTLS = true;
  ASSERT_TRUE(SendWith(p, {"t", "b", 3}));
  EXPECT_EQ(Received().size(), 1u);  // the server speaks only TLS
}

}  // namespace
}  // namespace qvl::notify
