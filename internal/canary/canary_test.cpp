/*
 * Drives Create end to end, mostly against a real HTTP server on a loopback port, so that building
 * the request, the libcurl transfer and judging the reply are tested together; one test swaps the
 * transport hook instead. Service records each request before its handler answers, and CreateAt
 * points APIBase at a given address for one call. The tests replace process-wide settings
 * (APIBase, Timeout, hooks::Post) through scoped Overrides, so they must not run on parallel
 * threads of one process.
 */
#include "canary/canary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/hooks.h"
#include "base/testtls.h"
#include "base/testutil.h"

namespace qvl::canary {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the stand-in service saw of one request.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
};

// A stand-in for the canary-token service on a random loopback port. Its
// handler answers each POST; a handler may wait on Hold() until the test
// ends, to play a service that never answers.
class Service {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Takes any httplib::Server, so a test can pass an SSLServer and keep the same recording and
  // shutdown.
  explicit Service(Handler handle, std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)), handle_(std::move(handle)) {
    // The pattern matches every path, so a POST to a wrong one is recorded for the test to see
    // rather than answered with 404.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends before the handler runs: a handler that calls Hold() takes the same mutex,
        // which can't be locked twice by one thread.
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.method, req.path, req.body, req.headers});
      }
      handle_(req, res);
    });
    // Binding comes before the thread starts, so the port is known to Base() and Port() as soon as
    // the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server runs, so that even a Service destroyed at once
    // has a running server to stop.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  // Handlers must be released first. One still waiting in Hold() would keep the server's worker
  // busy, and the join below would never return.
  ~Service() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Hands out a copy made under the lock, since server threads may still be appending.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Once released_ is set it stays set, so a handler that arrives here during shutdown passes
  // straight through.
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  Handler handle_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as is seen_.
  bool released_ = false;
  std::vector<Seen> seen_;
};

Service::Handler Answer(int status, std::string body, std::string type = "application/json") {
  // Captures by value, because the handler runs long after this function's arguments are gone.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type.c_str());
  };
}

Result<config::CanaryToken> CreateAt(const std::string& base, std::string_view kind = "web",
                                     const Context& ctx = {}) {
  // Lives until Create has returned, so the changed address is in force for exactly this call.
  Override b(APIBase, base);
  return Create(ctx, kind, "alice@example.com", "memo", "passwords");
}

TEST(Canary, SendsOneJSONPostToGenerate) {
  // Both spellings of the base must lead to the same "/api/generate".
  for (const std::string suffix : {"/api", "/api/"}) {
    SCOPED_TRACE(suffix);
    Service svc(Answer(200, R"({"token":"tok1","auth_token":"auth1","token_url":"http://canary.test/t/tok1",)"
                            R"("hostname":"canary.test"})"));
    Override b(APIBase, svc.Base() + suffix);
    // The quotes in the memo check that it is escaped on its way into the JSON body.
    auto t = Create({}, "web", "alice@example.com", "Quorvel: someone \"opened\" it", "passwords");
    ASSERT_TRUE(t) << t.error().Text();

    auto seen = svc.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/generate");
    // Compared as bytes, so the order of the members and the escaping both count.
    EXPECT_EQ(seen[0].body,
              R"({"email":"alice@example.com","memo":"Quorvel: someone \"opened\" it","token_type":"web"})");
    auto header = [&](const char* name) {
      auto it = seen[0].headers.find(name);
      return it == seen[0].headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("User-Agent"), "quorvel");
    // RealPost lists a bare "Expect:", which makes libcurl leave the header out.
    EXPECT_EQ(header("Expect"), "<none>");

    EXPECT_EQ(t->Kind, "web");
    EXPECT_EQ(t->Token, "tok1");
    EXPECT_EQ(t->AuthToken, "auth1");
    // The link is built on kWebAddress, not on the API base in use, with the auth token ahead of
    // the token.
    EXPECT_EQ(t->ManageURL, "https://canarytokens.org/nest/manage/auth1/tok1");
    EXPECT_EQ(t->BaitID, "passwords");
    EXPECT_EQ(t->Data, (std::map<std::string, std::string>{{"url", "http://canary.test/t/tok1"}}));
  }
}

TEST(Canary, JudgesTheReply) {
  using Data = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string kind;
    std::string err;  // empty: a token with `data`
    Data data;
  };
  const std::string aws = R"({"token":"t","auth_token":"a","aws_access_key_id":"AKIA1","aws_secret_access_key":"sk",)"
                          R"("region":"us-east-2"})";
  // Failures come first, then replies that yield a token. The status varies on purpose: 200 with
  // an error still fails, and 500 with a token still succeeds. In the first case the reply's final
  // newline is trimmed from the error text.
  const Case cases[] = {
      {"plain-text failure", 500, "Internal Server Error\n", "web", "canarytokens.org: HTTP 500: Internal Server Error"},
      {"empty body", 502, "", "web", "canarytokens.org: HTTP 502: "},
      {"truncated JSON", 200, R"({"token":"t")", "web", R"(canarytokens.org: HTTP 200: {"token":"t")"},
      {"wrong member type", 200, R"({"token":5})", "web", R"(canarytokens.org: HTTP 200: {"token":5})"},
      {"not an object", 200, "[1,2]", "web", "canarytokens.org: HTTP 200: [1,2]"},
      {"error message", 400, R"({"error_message":"Email address is invalid","token":"t"})", "web",
       "canarytokens.org: Email address is invalid"},
      {"error text", 200, R"({"error":"rate limited","token":"t"})", "web", "canarytokens.org: rate limited"},
      {"error number", 200, R"({"error":42,"error_message":""})", "web", "canarytokens.org: 42"},
      {"error object", 200, R"({"error":{"code":7}})", "web", R"(canarytokens.org: {"code":7})"},
      {"message before error", 200, R"({"error":"x","error_message":"y"})", "web", "canarytokens.org: y"},
      {"empty object", 200, "{}", "web", "canarytokens.org: unexpected response (HTTP 200)"},
      {"null", 201, "null", "web", "canarytokens.org: unexpected response (HTTP 201)"},
      {"aws without a key", 200, R"({"token":"t","auth_token":"a"})", "aws_keys",
       "canarytokens.org returned no AWS key"},
      {"null and empty errors", 200, R"({"error":null,"error_message":null,"token":"t","token_url":"u"})", "web", "",
       Data{{"url", "u"}}},
      {"empty error text", 200, R"({"error":"","token":"t","token_url":"u"})", "web", "", Data{{"url", "u"}}},
      {"web without a link", 200, R"({"token":"t","aws_access_key_id":"AKIA1"})", "web", "", Data{{"url", ""}}},
      {"keys of any case", 200, R"({"TOKEN":"t","Token_URL":"u","unknown":[1]})", "web", "", Data{{"url", "u"}}},
      {"non-2xx with a token", 500, R"({"token":"t","token_url":"u"})", "web", "", Data{{"url", "u"}}},
      {"aws keys", 200, aws, "aws_keys", "", Data{{"id", "AKIA1"}, {"region", "us-east-2"}, {"secret", "sk"}}},
      {"other kind", 200, aws, "dns", "", Data{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as text/plain even when the body is JSON, which shows that the content type plays no
    // part in decoding.
    Service svc(Answer(c.status, c.body, "text/plain"));
    auto t = CreateAt(svc.Base(), c.kind);
    if (!c.err.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Kind, c.kind);
    EXPECT_EQ(t->Token, "t");
    EXPECT_EQ(t->Data, c.data);
  }
}

// `{"token":"t","pad":"xx…x"}` of exactly n bytes.
std::string Padded(size_t n) {
  // The head is 20 bytes and the tail 2, so n = 1048576 takes 1048554 x's. n must be at least 22,
  // or the unsigned subtraction wraps.
  const std::string head = R"({"token":"t","pad":")", tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(Canary, ReadsAtMostOneMebibyte) {
  {
    // A body of exactly the limit fits, since onBody cuts only when a piece is larger than the
    // room left.
    Service svc(Answer(200, Padded(kMaxReply)));
    auto t = CreateAt(svc.Base());
    ASSERT_TRUE(t) << t.error().Text();
  }
  {
    // One byte more: the final "}" is cut off and the rest no longer decodes.
    Service svc(Answer(200, Padded(kMaxReply + 1)));
    auto t = CreateAt(svc.Base());
    ASSERT_FALSE(t);
    // The error quotes the whole truncated body, not a shortened extract.
    EXPECT_EQ(t.error().Text(), "canarytokens.org: HTTP 200: " + Padded(kMaxReply + 1).substr(0, kMaxReply));
  }
  {
    // A reply that never ends is left unread past the limit.
    Service svc([](const httplib::Request&, httplib::Response& res) {
      // Sends 10 bytes of JSON, then pieces of 64 KiB. The client reaches its limit within the
      // 16th piece: 10 + 15 * 65536 = 983050 bytes fit, and one piece more would make 1048586.
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        const std::string chunk = offset == 0 ? std::string(R"({"token":")") : std::string(64 << 10, 'x');
        // The 4 GiB bound only ends the stream if the client keeps reading; normally the write
        // fails once the client hangs up.
        return offset < (size_t{1} << 32) && sink.write(chunk.data(), chunk.size());
      });
    });
    auto t = CreateAt(svc.Base());
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().Text(), StartsWith("canarytokens.org: HTTP 200: {\"token\":\"xxx"));
    // An exact size proves that the piece crossing the limit was cut, neither dropped nor kept
    // whole.
    EXPECT_EQ(t.error().Text().size(), std::string("canarytokens.org: HTTP 200: ").size() + kMaxReply);
  }
}

TEST(Canary, TimeLimitsAndCancellation) {
  // The handler needs the Service that is built from it, so it reaches it through this pointer,
  // which is set before the first request is made.
  Service* self = nullptr;
  Service svc([&self](const httplib::Request&, httplib::Response& res) {
    self->Hold();
    res.status = 200;
  });
  self = &svc;
  const std::string url = svc.Base() + "/generate";
  auto elapsed = [](auto start) { return std::chrono::steady_clock::now() - start; };

  {  // the client's own limit
    // With no deadline in the context, this is the only limit in force.
    Override limit(Timeout, milliseconds(150));
    const auto start = std::chrono::steady_clock::now();
    auto t = CreateAt(svc.Base());
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().Text(), StartsWith("Post \"" + url + "\": "));
    EXPECT_THAT(t.error().Text(), HasSubstr("timed out"));
    // Running into the client's own limit must not look like the caller's deadline, although
    // libcurl reports both with the same code.
    EXPECT_FALSE(Is(t.error(), ErrDeadlineExceeded));
    EXPECT_LT(elapsed(start), milliseconds(2000));
  }
  {  // the caller's deadline, shorter than the client's limit
    const auto start = std::chrono::steady_clock::now();
    // 150 ms is less than the default 30 s, so RealPost takes the caller's limit and names it as
    // the cause.
    auto t = CreateAt(svc.Base(), "web", Context::WithTimeout(milliseconds(150)));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "Post \"" + url + "\": context deadline exceeded");
    EXPECT_TRUE(Is(t.error(), ErrDeadlineExceeded));
    // The 10 ms below the deadline allow for coarse timers; the upper bound is far under the
    // client's 30 s.
    EXPECT_GE(elapsed(start), milliseconds(140));
    EXPECT_LT(elapsed(start), milliseconds(2000));
  }
  {  // cancelled while waiting for the reply
    std::stop_source stop;
    // Declared after `stop`, so the thread is joined before the source it uses is destroyed.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(milliseconds(100));
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto t = CreateAt(svc.Base(), "web", Context{std::nullopt, stop.get_token()});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "Post \"" + url + "\": context canceled");
    EXPECT_TRUE(Is(t.error(), ErrCanceled));
    // The stop comes after about 100 ms, and a poll in RealPost may last 1000 ms. Ending under 800
    // ms shows that the wakeup broke the wait.
    EXPECT_LT(elapsed(start), milliseconds(800));
  }
  // The earlier calls did reach the server, so the check below compares with this count rather
  // than with zero.
  const size_t sent = svc.Requests().size();
  {  // a deadline already past, or a context already cancelled: nothing is sent
    // A negative duration puts the deadline in the past, so RealPost returns before it creates a
    // libcurl handle.
    auto late = CreateAt(svc.Base(), "web", Context::WithTimeout(milliseconds(-1)));
    ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
    std::stop_source stop;
    stop.request_stop();
    auto cancelled = CreateAt(svc.Base(), "web", Context{std::nullopt, stop.get_token()});
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
    EXPECT_EQ(svc.Requests().size(), sent);
  }
}

// Finds a port with no listener: binding to port 0 lets the kernel choose one, getsockname reads
// the choice back, and closing the socket frees it again.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(Canary, TransportFailuresComeBackAsTheyAre) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  auto t = CreateAt(closed);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), StartsWith("Post \"" + closed + "/generate\": "));
  // Leaves out the first letter to match both "Connect" and "connect" in libcurl's messages.
  EXPECT_THAT(t.error().Text(), HasSubstr("onnect"));

  // Plain http goes only to this machine, and nothing but http(s) at all;
  // these fail before any name is looked up.
  const std::pair<const char*, const char*> refused[] = {
      {"http://canarytokens.org/api", "refusing plain http to a host other than this machine"},
      {"http://10.0.0.1", "refusing plain http to a host other than this machine"},
      {"ftp://127.0.0.1/api", "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& [base, why] : refused) {
    SCOPED_TRACE(base);
    auto r = CreateAt(base);
    ASSERT_FALSE(r);
    // A refusal is an error kind of its own, so callers can tell a forbidden address from a failed
    // connection.
    EXPECT_TRUE(IsRefusal(r.error()));
    EXPECT_EQ(r.error().Text(), "Post \"" + std::string(base) + "/generate\": " + why);
  }
  // Text that can't be taken apart as a URL fails before the scheme is judged, so the message
  // starts with "parse" instead of "Post".
  auto bad = CreateAt("not an address");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("parse \"not an address/generate\": "));
}

// A self-signed certificate for 127.0.0.1, which no trust store knows.
using testutil::SelfSigned;

TEST(Canary, VerifiesTheServiceCertificate) {
  SelfSigned id;
  ASSERT_NE(id.key, nullptr);
  Service svc(Answer(200, R"({"token":"t"})"), std::make_unique<httplib::SSLServer>(id.cert, id.key));
  // Written out by hand because Base() gives an http address.
  const std::string base = "https://127.0.0.1:" + std::to_string(svc.Port());
  auto t = CreateAt(base);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), StartsWith("Post \"" + base + "/generate\": "));
  EXPECT_THAT(t.error().Text(), HasSubstr("certificate"));
  // The handshake fails before any HTTP is sent, so neither the e-mail address nor the memo
  // reaches an unverified server.
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(Canary, GoesThroughTheHook) {
  Request got;
  Override post(hooks::Post, [&](const Context&, const Request& req) -> Result<Reply> {
    got = req;
    // A hook that hands back more than the limit is still read only up to it.
    return Reply{200, Padded(kMaxReply) + " trailing"};
  });
  // No name is looked up here, as the hook stands in for the whole transport.
  Override base(APIBase, std::string("https://canary.invalid/x/"));
  auto t = Create({}, "web", "a@b.example", "m", "passwords");
  // Cut at the limit, the reply ends exactly at its closing brace. With " trailing" left on, it
  // would not decode.
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(got.url, "https://canary.invalid/x/generate");
  EXPECT_EQ(got.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                           {"User-Agent", "quorvel"}}));
  // The default Timeout, passed on unchanged.
  EXPECT_EQ(got.timeout, milliseconds(30'000));
  EXPECT_EQ(got.max_body, size_t{1} << 20);
}

// Everything written to standard output and standard error while alive.
class CapturedOutput {
 public:
  // Redirects descriptors 1 and 2 themselves, so output that bypasses stdio, such as a library's
  // direct write, is caught too. The flushes come first so that text buffered earlier still goes
  // to the old destination.
  CapturedOutput() : file_(dir_ / "out") {
    fflush(stdout);
    fflush(stderr);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  // Flushes while the file is still in place, or buffered text would escape to the restored
  // output. Call it exactly once: it is what restores the descriptors, and it closes the saved
  // copies.
  std::string Finish() {
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    return testutil::ReadText(file_);
  }

 private:
  // Must be declared before file_, whose initialiser uses it.
  testutil::TempDir dir_;
  std::string file_;
  int saved_out_ = -1, saved_err_ = -1;
};

TEST(Canary, NothingSecretIsWrittenOut) {
  const std::string reply = R"({"token":"tok-secret","auth_token":"auth-secret","aws_access_key_id":"AKIA-secret",)"
                            R"("aws_secret_access_key":"key-secret","region":"r"})";
  Service ok(Answer(200, reply));
  Service failing(Answer(500, R"({"auth_token":"auth-secret","error_message":"boom"})"));
  // Starts after both servers are up and ends before the assertions, so that test failures are
  // printed to the real output.
  CapturedOutput out;
  auto t = CreateAt(ok.Base(), "aws_keys");
  auto f = CreateAt(failing.Base(), "aws_keys");
  const std::string written = out.Finish();
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "canarytokens.org: boom");
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace qvl::canary
