#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "apphelp/apphelp.h"
#include "apphelp/internal.h"
#include "appapi/views.h"
#include "config/config.h"
#include "config/secrets.h"
#include "tour/tour.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::apphelp {

class ServerTestPeer {
 public:
  static bool Busy(Server& s) { return s.s_->busy.load(); }
  static bool Authorize(Server& s, const Peer& p, const std::string& t) { return s.authorize(p, t); }
  static size_t Grants(Server& s) {
    auto g = s.s_->lockGrants();
    return s.s_->grants.map.size();
  }
};

namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// A real server on a socket in a temporary folder, served on a task.
struct Running {
  TempDir tmp;
  Override<decltype(paths::Root)> root{paths::Root, [this] { return tmp.Path(); }};
  Server srv;
  std::vector<std::string> logs;
  std::mutex logMu;
  Listener ln;
  Task serving;

  explicit Running(const std::function<void(Server&)>& setup = {}) {
    srv.Socket = tmp / "run/helper.sock";
    srv.Grants = tmp / "app/grants.json";
    srv.Version = "v1.2.3";
    srv.Logf = [this](const std::string& l) {
      std::lock_guard g(logMu);
      logs.push_back(l);
    };
    if (setup) setup(srv);
    auto l = srv.Listen();
    EXPECT_TRUE(l) << l.error().Text();
    ln = std::move(*l);
    serving = Task("serve", [this](std::stop_token st) { (void)srv.Serve(st, ln); });
  }
  ~Running() { serving.Stop(); }

  Client client(std::string ticket = "") const { return Client{.Socket = srv.Socket, .Ticket = std::move(ticket)}; }
  std::string Log() {
    std::lock_guard g(logMu);
    std::string all;
    for (auto& l : logs) all += l + "\n";
    return all;
  }
};

int Dial(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes (then half-closes) and reads the whole answer.
std::string Raw(const std::string& sock, const std::string& bytes, bool half_close = true) {
  const int fd = Dial(sock);
  if (fd < 0) return "<no connect>";
  // A refused connection may already be closed: no SIGPIPE for the test.
  if (!bytes.empty()) (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (half_close) shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(Channel, RequestAndAnswerRecords) {
  Request r{.op = "mint", .uid = 0u};
  EXPECT_EQ(EncodeRequest(r), R"({"op":"mint","uid":0})");
  EXPECT_EQ(EncodeRequest(Request{.op = "act", .kind = "kill", .ids = {"a"}}), R"({"op":"act","kind":"kill","ids":["a"]})");
  auto d = DecodeRequest(R"({"op":"info","ticket":"t"} trailing words)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ticket, "t");
  for (const char* bad : {R"({"opp":"info"})", R"({"op":1})", "", "[1]", R"({"uid":-1})"})
    EXPECT_EQ(DecodeRequest(bad).error().Text(), "not a request") << bad;
  EXPECT_EQ(EncodeResponse(Response{.ok = true, .stream = true}), R"({"ok":true,"stream":true})");
  EXPECT_EQ(EncodeResponse(Response{.ok = false, .error = "no", .refused = true}),
            R"({"ok":false,"error":"no","refused":true})");
}

TEST(Channel, DescriptorsAndLimits) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int p1[2], p2[2];
  ASSERT_EQ(pipe(p1), 0);
  ASSERT_EQ(pipe(p2), 0);
  // Two descriptors in one message: the first is kept, the second closed.
  {
    const std::string data = R"({"ok":true,"stream":true})";
    iovec iov{const_cast<char*>(data.data()), data.size()};
    alignas(cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    int fds[2] = {p1[0], p2[1]};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ASSERT_GT(sendmsg(sv[0], &m, 0), 0);
    shutdown(sv[0], SHUT_WR);
  }
  close(p1[0]);
  close(p2[1]);
  auto got = ReadAll(sv[1], 1024);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->file.IsOpen());
  (void)!write(p1[1], "x", 1);
  char c = 0;
  EXPECT_EQ(read(got->file.Fd(), &c, 1), 1);
  // The second descriptor was closed: the last write end of p2 is gone.
  EXPECT_EQ(read(p2[0], &c, 1), 0);
  close(p1[1]);
  close(p2[0]);
  close(sv[0]);
  close(sv[1]);

  // The limit itself passes; one byte more fails.
  for (size_t extra : {0, 1}) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread w([&] {
      std::string s(100 + extra, 'a');
      (void)!write(sv[0], s.data(), s.size());
      shutdown(sv[0], SHUT_WR);
    });
    auto r = ReadAll(sv[1], 100);
    w.join();
    EXPECT_EQ(r.has_value(), extra == 0);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "answer too long");
    }
    close(sv[0]);
    close(sv[1]);
  }
}

TEST(Channel, ListenRefusesWhatIsNotOurs) {
  TempDir tmp;
  Server s;
  WriteText(tmp / "run/helper.sock", "mine");
  s.Socket = tmp / "run/helper.sock";
  auto r = s.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), tmp / "run/helper.sock is there and isn't a socket");
  EXPECT_EQ(ReadText(tmp / "run/helper.sock"), "mine");

  ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  s.Socket = tmp / "link/helper.sock";
  r = s.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), tmp / "link isn't a folder");

  // A leftover socket is replaced, and the new one is open to everyone.
  s.Socket = tmp / "real/helper.sock";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, s.Socket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  auto again = s.Listen();
  ASSERT_TRUE(again) << again.error().Text();
  struct stat st{};
  ASSERT_EQ(stat(s.Socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((tmp / "real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  again->Close();
  EXPECT_NE(access(s.Socket.c_str(), F_OK), 0);
}

TEST(Server, FramingAndRefusals) {
  Running r;
  const std::string& sock = r.srv.Socket;
  EXPECT_EQ(Raw(sock, ""), R"({"ok":false,"error":"no request"})");
  // No newline, then the half-close: still a request.
  EXPECT_EQ(Raw(sock, R"({"op":"info"})"),
            R"({"ok":true,"result":{"full":false,"version":"v1.2.3","tour":[],"welcome":false,"whatsNew":[]}})");
  EXPECT_EQ(Raw(sock, "{\"opp\":\"info\"}\n"), R"({"ok":false,"error":"not a request","refused":true})");
  EXPECT_EQ(Raw(sock, "{\"op\":\"info\",\"id\":\"" + std::string(70000, 'a') + "\"}\n"),
            R"({"ok":false,"error":"not a request","refused":true})");
  // Silence: the server stops waiting after 2 s.
  EXPECT_EQ(Raw(sock, "", false), R"({"ok":false,"error":"no request"})");
  EXPECT_EQ(Raw(sock, "{\"op\":\"nonsense\"}\n"),
            R"({"ok":false,"error":"this needs administrator rights: use Open QVL","refused":true})");
  // The test runs as root: mint needs a uid.
  if (geteuid() == 0) {
    EXPECT_EQ(Raw(sock, "{\"op\":\"mint\"}\n"), R"({"ok":false,"error":"only root makes tickets","refused":true})");
  }
  auto c = r.client();
  auto e = c.Get(Request{.op = "snapshot"});
  EXPECT_EQ(e.error().Text(), "this needs administrator rights: use Open QVL");
  EXPECT_TRUE(c.Get(Request{.op = "info"}));

  Client down{.Socket = r.tmp / "nowhere.sock"};
  auto d = down.Call(Request{.op = "info"});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("QVL's service isn't answering\n")) << d.error().Text();
}

// A python child connects as the "installed app" (python3 is a root-owned
// file no one else may write) and shows a ticket; it prints the answer.
std::string AppInfo(const std::string& sock, const std::string& ticket, bool twice = false) {
  const std::string script =
      "import socket,sys\n"
      "def ask():\n"
      "  s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
      "  s.sendall(('{\"op\":\"info\",\"ticket\":\"'+sys.argv[2]+'\"}\\n').encode()); s.shutdown(socket.SHUT_WR)\n"
      "  out=b''\n"
      "  while True:\n"
      "    b=s.recv(4096)\n"
      "    if not b: break\n"
      "    out+=b\n"
      "  return out.decode()\n"
      "print(ask())\n" +
      std::string(twice ? "print(ask())\n" : "");
  auto out = Run(Command{.argv = {"/usr/bin/python3", "-c", script, sock, ticket}, .timeout = std::chrono::seconds(20)});
  return out ? out->out : "<no run>";
}

TEST(Server, TicketsBindToTheAppProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "tickets are minted for root peers";
  Running r([](Server& s) { s.AppExe = [] { return std::string("/usr/bin/python3"); }; });
  std::string ticket;
  ASSERT_TRUE(r.client().Get(Request{.op = "mint", .uid = 0u}, [&](std::string_view j) {
    const auto at = j.find("\"ticket\":\"");
    ticket = std::string(j.substr(at + 10, 64));
    return Ok();
  }));
  ASSERT_TRUE(IsTicket(ticket));
  // The file keeps only the ticket's key, unbound.
  const std::string file = ReadText(r.srv.Grants);
  EXPECT_EQ(file.find(ticket), std::string::npos);
  EXPECT_NE(file.find(TicketKey(ticket)), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(r.srv.Grants.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This test program is not the app: the ticket stays unbound.
  auto not_app = r.client(ticket).Call(Request{.op = "info"});
  ASSERT_TRUE(not_app);
  EXPECT_NE(not_app->response.result.find("\"full\":false"), std::string::npos);
  EXPECT_NE(r.Log().find("not the app: refused"), std::string::npos);

  // The app binds it on first use and keeps it for that process only.
  const std::string two = AppInfo(r.srv.Socket, ticket, true);
  EXPECT_EQ(CountOf(two, "\"full\":true"), 2u) << two;
  EXPECT_NE(ReadText(r.srv.Grants).find("\"pid\":"), std::string::npos);
  EXPECT_NE(AppInfo(r.srv.Socket, ticket).find("\"full\":false"), std::string::npos);
  // The app has quit: no one is there to take an alert, and the grant goes at
  // the next prune.
  EXPECT_FALSE(r.srv.HasApp(0));
  EXPECT_FALSE(r.srv.Open(0, "20260101-120000-abcd"));
  // A ticket in upper case is not one.
  std::string upper = ticket;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  auto up = r.client(upper).Call(Request{.op = "pending"});
  EXPECT_EQ(up->response.error, "this needs administrator rights: use Open QVL");
}

TEST(Server, UnboundTicketsExpireAndGrantsLoadClean) {
  TempDir tmp;
  Override root(paths::Root, [&] { return tmp.Path(); });
  Time t = Time::Unix(1800000000);
  Server s;
  s.Grants = tmp / "app/grants.json";
  s.Now = [&] { return t; };
  s.Alive = [](int pid, uint64_t) { return pid == 42; };
  s.SameProgramHook = [](const std::string& a, const std::string&) { return a == "/app"; };
  s.AppExe = [] { return std::string("/app"); };
  const std::string late = s.Mint(501);
  t = t.Add(std::chrono::seconds(60));
  const std::string ticket = s.Mint(501);
  t = t.Add(std::chrono::seconds(61));
  const Peer app{.UID = 501, .PID = 42, .Start = 7, .Exe = "/app"};
  // Shown 121 s after minting: invalid, and its grant is gone from the file.
  EXPECT_FALSE(ServerTestPeer::Authorize(s, app, late));
  EXPECT_EQ(ReadText(s.Grants).find(TicketKey(late)), std::string::npos);
  // Another user's process, or another program, does not bind it.
  EXPECT_FALSE(ServerTestPeer::Authorize(s, Peer{.UID = 502, .PID = 42, .Start = 7, .Exe = "/app"}, ticket));
  EXPECT_FALSE(ServerTestPeer::Authorize(s, Peer{.UID = 501, .PID = 42, .Start = 7, .Exe = "/copy"}, ticket));
  EXPECT_TRUE(ServerTestPeer::Authorize(s, app, ticket));
  EXPECT_TRUE(s.HasApp(501));
  // Bound: a process that reuses the ID with another start time is not it.
  EXPECT_FALSE(ServerTestPeer::Authorize(s, Peer{.UID = 501, .PID = 42, .Start = 8, .Exe = "/app"}, ticket));
  EXPECT_TRUE(ServerTestPeer::Authorize(s, app, ticket));

  // Entries with short keys are dropped at load; a bound grant without a start
  // never matches and goes at once.
  const std::string good(64, 'a');
  WriteText(s.Grants, "{\"" + good + "\":{\"uid\":501,\"minted\":\"2027-01-15T08:00:00Z\",\"pid\":42,\"start\":7}," +
                          "\"" + std::string(63, 'b') + "\":{\"uid\":1,\"minted\":\"2027-01-15T08:00:00Z\"}," + "\"" +
                          std::string(64, 'c') + "\":{\"uid\":501,\"minted\":\"2027-01-15T08:00:00Z\",\"pid\":43}}");
  Server again;
  again.Grants = s.Grants;
  again.Now = s.Now;
  again.Alive = [](int pid, uint64_t start) { return pid == 42 && start == 7; };
  EXPECT_TRUE(again.HasApp(501));
  EXPECT_FALSE(again.HasApp(502));
  EXPECT_EQ(ServerTestPeer::Grants(again), 1u);
  EXPECT_EQ(ReadText(s.Grants).find(std::string(64, 'c')), std::string::npos);

  // The queue: once per alert, oldest first; shown marks are taken once.
  EXPECT_TRUE(again.Open(501, "20260101-120000-abcd"));
  EXPECT_TRUE(again.Open(501, "20260101-120000-abcd"));
  EXPECT_TRUE(again.Open(501, "20260101-120001-abcd"));
  EXPECT_FALSE(again.Shown(501, "20260101-120000-abcd"));
}

// Root peers: eight at a time. Other users: four each, sixteen in all. The
// app: sixteen of its own.
TEST(Server, AdmissionLimits) {
  struct Case {
    uint32_t uid;
    bool app;
    int allowed;
  } cases[] = {{0, false, 8}, {501, false, 4}, {501, true, 16}};
  for (const auto& c : cases) {
    Running r([&](Server& s) {
      s.PeerOfHook = [&](int) { return Result<Peer>(Peer{.UID = c.uid, .PID = 1, .Start = 1, .Exe = "/x"}); };
      s.AppExe = [] { return std::string("/x"); };
      s.SameProgramHook = [&](const std::string&, const std::string&) { return c.app; };
    });
    std::vector<int> open;
    for (int i = 0; i < c.allowed; ++i) open.push_back(Dial(r.srv.Socket));
    // Give the server time to admit them all before the one too many.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Raw(r.srv.Socket, "{\"op\":\"info\"}\n"), "") << c.uid << " " << c.app;
    for (int fd : open) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(Raw(r.srv.Socket, "{\"op\":\"info\"}\n"), "");
  }
}

// Actions run as real commands whose output pipe reaches the client.
TEST(Server, ActionsStreamAndRunOneAtATime) {
  if (geteuid() != 0) GTEST_SKIP() << "tickets are minted for root peers";
  Running r([](Server& s) {
    s.CLI = "/bin/sh";
    s.AppExe = [] { return std::string("/usr/bin/python3"); };
    // The peer is this test program: count it as the installed app.
    s.SameProgramHook = [](const std::string&, const std::string&) { return true; };
    s.Prepare = [](const std::string& kind, const std::string&, const std::string& arg) -> Result<Invocation> {
      if (kind == "bad") return Fail(Error::Refusal("bad: no"));
      return Invocation{.Args = {"-c", arg}, .Stdin = kind == "stdin" ? "from the app\n" : ""};
    };
    s.Reveal = [](const Request&) { return std::string(R"({"ok":true,"message":"shown"})"); };
  });
  std::string ticket;
  ASSERT_TRUE(r.client().Get(Request{.op = "mint", .uid = 0u}, [&](std::string_view j) {
    ticket = std::string(j.substr(j.find("\"ticket\":\"") + 10, 64));
    return Ok();
  }));
  auto c = r.client(ticket);
  auto read_all = [](File& f) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(f.Fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  };

  auto a = c.Call(Request{.op = "act", .kind = "stdin", .arg = "pwd; cat; echo done"});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(EncodeResponse(a->response), R"({"ok":true,"stream":true})");
  ASSERT_TRUE(a->file.IsOpen());
  EXPECT_EQ(read_all(a->file), "/\nfrom the app\ndone\n");
  EXPECT_NE(r.Log().find("app: stdin (asked by uid 0, pid "), std::string::npos);

  auto bad = c.Call(Request{.op = "act", .kind = "bad"});
  EXPECT_EQ(EncodeResponse(bad->response), R"({"ok":false,"error":"bad: no","refused":true})");

  // One at a time: a second action waits 2 s, then is refused; the reveal
  // is answered meanwhile.
  for (int i = 0; i < 50 && ServerTestPeer::Busy(r.srv); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto slow = c.Call(Request{.op = "act", .kind = "slow", .arg = "sleep 4"});
  ASSERT_TRUE(slow && slow->response.stream);
  auto reveal = c.Call(Request{.op = "act", .kind = "phone-reveal"});
  EXPECT_EQ(reveal->response.result, R"({"ok":true,"message":"shown"})");
  auto busy = c.Call(Request{.op = "act", .kind = "x", .arg = "true"});
  EXPECT_EQ(busy->response.error, "QVL is still busy with the last thing you asked. Try again in a moment.");
  EXPECT_TRUE(busy->response.refused);
  EXPECT_EQ(read_all(slow->file), "");
  for (int i = 0; i < 100 && ServerTestPeer::Busy(r.srv); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ServerTestPeer::Busy(r.srv));

  // Other requests with the ticket.
  EXPECT_TRUE(c.Get(Request{.op = "shown", .id = "20260101-120000-abcd"}));
  EXPECT_TRUE(r.srv.Shown(0, "20260101-120000-abcd"));
  EXPECT_FALSE(r.srv.Shown(0, "20260101-120000-abcd"));
  EXPECT_TRUE(c.Get(Request{.op = "shown", .id = "not-an-alert"}));
  EXPECT_EQ(c.Get(Request{.op = "nonsense"}).error().Text(), "no such request \"nonsense\"");
  std::vector<std::string> ids(65, "x");
  EXPECT_EQ(c.Get(Request{.op = "whats-new-seen", .ids = ids}).error().Text(), "too many");
}

// A command still running past its limit is killed; a restore gets the time
// the app waits for it, not the 20 minutes of the others.
TEST(Server, ARestoreRunsAsLongAsTheAppWaits) {
  if (geteuid() != 0) GTEST_SKIP() << "tickets are minted for root peers";
  const Time t0 = Time::Date(2026, 3, 8, 12, 0, 0);
  std::atomic<int64_t> later{0};  // seconds past t0
  Running r([&](Server& s) {
    s.CLI = "/bin/sh";
    s.AppExe = [] { return std::string("/usr/bin/python3"); };
    s.SameProgramHook = [](const std::string&, const std::string&) { return true; };
    s.Prepare = [](const std::string&, const std::string&, const std::string& arg) -> Result<Invocation> {
      return Invocation{.Args = {"-c", arg}};
    };
    s.Now = [&] { return t0.Add(std::chrono::seconds(later.load())); };
  });
  std::string ticket;
  ASSERT_TRUE(r.client().Get(Request{.op = "mint", .uid = 0u}, [&](std::string_view j) {
    ticket = std::string(j.substr(j.find("\"ticket\":\"") + 10, 64));
    return Ok();
  }));
  auto c = r.client(ticket);
  struct Case {
    std::string kind;
    int64_t after;  // seconds on the clock once it started
    std::string out;
  };
  const Case cases[] = {
      {"undo-restore", 1300, "done\n"},
      {"undo-restore", 7300, ""},
      {"test", 1300, ""},
  };
  for (const auto& k : cases) {
    later = 0;
    for (int i = 0; i < 100 && ServerTestPeer::Busy(r.srv); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto a = c.Call(Request{.op = "act", .kind = k.kind, .arg = "sleep 0.7; echo done"});
    ASSERT_TRUE(a && a->response.stream) << k.kind;
    later = k.after;
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(a->file.Fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(out, k.out) << k.kind << " after " << k.after << " s";
  }
  EXPECT_EQ(detail::ActionLimit("undo-restore"), std::chrono::seconds(7200));
  EXPECT_EQ(detail::ActionLimit("kill"), detail::kActionLimit);
}

// The welcome: owed while tour steps are owed and the marker is missing;
// "setup-left" keeps only owed steps the app still shows.
TEST(Server, WelcomeTourAndLockedView) {
  if (geteuid() != 0) GTEST_SKIP() << "tickets are minted for root peers";
  Running r([](Server& s) {
    s.SameProgramHook = [](const std::string&, const std::string&) { return true; };
    s.AppExe = [] { return std::string("/x"); };
    s.WhatsNew = [](const std::string&, bool) { return std::string(); };
  });
  const std::string info_empty = R"({"full":true,"version":"v1.2.3","tour":[],"welcome":false,"whatsNew":[]})";
  auto c = r.client(r.srv.Mint(0));
  auto info = [&] { return c.Call(Request{.op = "info"})->response.result; };
  EXPECT_EQ(info(), info_empty);  // no steps owed: no welcome, marker or not
  WriteText(paths::TourFile(), R"({"left":["phone","virozurav"]})");
  EXPECT_EQ(info(), R"({"full":true,"version":"v1.2.3","tour":["phone","virozurav"],"welcome":true,"whatsNew":[]})");
  auto left = c.Call(Request{.op = "setup-left", .left = {"virozurav", "clipboard"}});
  EXPECT_EQ(left->response.result, "true");
  EXPECT_EQ(info(), R"({"full":true,"version":"v1.2.3","tour":["virozurav"],"welcome":false,"whatsNew":[]})");
  EXPECT_TRUE(ReadText(paths::AppWelcomedFile()).ends_with("\n"));
  EXPECT_EQ(c.Call(Request{.op = "setup-left"})->response.result, "true");
  EXPECT_EQ(info(), info_empty);

  // The locked view answers anyone, with the alert only in its proper form.
  auto locked = r.client().Call(Request{.op = "locked", .id = "20260101-120000-abcd"});
  EXPECT_EQ(locked->response.result,
            R"({"schema":1,"mode":"locked","version":"v1.2.3","state":"stopped","headline":"Not running",)"
            R"("somethingFrozen":false,"isolated":false,"baits":0,"baitsHealthy":0,"openAlerts":0,"health":[],)"
            R"("alert":"20260101-120000-abcd"})");
  // Actions go through the real preparation: a bad one is refused.
  auto kill = c.Call(Request{.op = "act", .id = "20260101-120000-abcd", .kind = "kill"});
  EXPECT_EQ(EncodeResponse(kill->response), R"({"ok":false,"error":"no alert 20260101-120000-abcd","refused":true})");
}

// Views are built from a source loaded afresh for every request; "catalog"
// gets the decoy plan first and "alert" the named alert.
TEST(Server, ViewRequestsLoadAfresh) {
  TempDir tmp;
  Override root(paths::Root, [&] { return tmp.Path(); });
  std::map<std::string, detail::ViewRow, std::less<>> table = {
      {"snapshot", {.build = [](const appapi::Source& s, const alerts::Alert*) -> Result<std::string> {
                      return s.Config->Preset + " plan " + std::to_string(s.Plan.size());
                    }}},
      {"catalog", {.needsPlan = true, .build = [](const appapi::Source& s, const alerts::Alert*) -> Result<std::string> {
                     return "plan " + std::string(s.Plan.empty() ? "empty" : "filled");
                   }}},
      {"alert", {.needsAlert = true, .build = [](const appapi::Source&, const alerts::Alert* a) -> Result<std::string> {
                   return a->ID;
                 }}},
      {"history", {}},
  };
  auto view = [&](const std::string& op, const std::string& id = "") {
    auto v = detail::loadData(op, Request{.op = op, .id = id}, table);
    return v ? *v : "error: " + v.error().Text();
  };
  EXPECT_EQ(view("snapshot"), "error: QVL is not installed (run `qvl install`)");
  auto cfg = config::Defaults();
  ASSERT_TRUE(config::SaveConfig(cfg));
  EXPECT_EQ(view("snapshot"), "balanced plan 0");
  cfg.Preset = "strict";
  ASSERT_TRUE(config::SaveConfig(cfg));
  EXPECT_EQ(view("snapshot"), "strict plan 0");
  EXPECT_EQ(view("catalog"), "plan filled");
  EXPECT_EQ(view("history"), "error: no such data \"history\"");
  EXPECT_EQ(view("nope"), "error: no such data \"nope\"");
  EXPECT_EQ(view("alert", "a/b"), "error: not an alert: \"a/b\"");
  EXPECT_EQ(view("alert", "20260101-120000-abcd"), "error: no alert 20260101-120000-abcd");
  alerts::Alert a;
  a.ID = "20260101-120000-abcd";
  ASSERT_TRUE(alerts::Save(a));
  EXPECT_EQ(view("alert", "20260101-120000-abcd"), "20260101-120000-abcd");
}

// The real table answers every view the app asks for.
TEST(Server, ViewTableBuildsEveryView) {
  TempDir tmp;
  Override root(paths::Root, [&] { return tmp.Path(); });
  ASSERT_TRUE(config::SaveConfig(config::Defaults()));
  alerts::Alert a;
  a.ID = "20260101-120000-abcd";
  ASSERT_TRUE(alerts::Save(a));
  for (const std::string op : {"alert", "baits", "catalog", "history", "settings", "snapshot", "trusted"}) {
    auto v = detail::loadData(op, Request{.op = op, .id = a.ID});
    ASSERT_TRUE(v) << op << ": " << v.error().Text();
    EXPECT_TRUE(v->starts_with(R"({"schema":1,)")) << op << ": " << *v;
  }
}

// Left unset, the what's-new and reveal hooks read the data folder.
TEST(Server, WhatsNewAndRevealFromTheDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "tickets are minted for root peers";
  Running r([](Server& s) {
    s.SameProgramHook = [](const std::string&, const std::string&) { return true; };
    s.AppExe = [] { return std::string("/x"); };
  });
  auto c = r.client(r.srv.Mint(0));
  auto cards = [&] {
    auto info = nlohmann::json::parse(c.Call(Request{.op = "info"})->response.result);
    std::vector<std::string> ids;
    for (const auto& it : info["whatsNew"]) ids.push_back(it["id"]);
    return ids;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(cards(), V{"app"});  // no settings: only the card that needs no facts
  ASSERT_TRUE(config::SaveConfig(config::Defaults()));
  EXPECT_EQ(cards().front(), "app");
  EXPECT_EQ(c.Call(Request{.op = "whats-new-seen", .ids = {"app", "other"}})->response.result, "true");
  const auto after = cards();
  EXPECT_TRUE(std::find(after.begin(), after.end(), "app") == after.end());
  // While the welcome is owed, no cards and no file activity.
  ASSERT_EQ(unlink(paths::WhatsNewFile().c_str()), 0);
  WriteText(paths::TourFile(), R"({"left":["phone"]})");
  EXPECT_EQ(cards(), V{});
  EXPECT_NE(access(paths::WhatsNewFile().c_str(), F_OK), 0);
  // Finishing the welcome marks every card seen.
  EXPECT_EQ(c.Call(Request{.op = "welcome-done"})->response.result, "true");
  ASSERT_TRUE(tour::Clear());
  EXPECT_EQ(cards(), V{});

  auto reveal = [&] { return c.Call(Request{.op = "act", .kind = "phone-reveal"})->response.result; };
  EXPECT_EQ(reveal(),
            R"({"ok":false,"message":"Only an ntfy topic can be shown (the rest are passwords: type them again to )"
            R"(change them)."})");
  config::Secrets sec;
  sec.Phone.Kind = "ntfy";
  sec.Phone.Ntfy.Topic = "qvl-topic";
  ASSERT_TRUE(config::SaveSecrets(sec));
  EXPECT_TRUE(reveal().starts_with(R"({"ok":true,"message":"Your ntfy topic is shown in a window of its own.",)"
                                   R"("title":"Your ntfy topic","text":"Topic: qvl-topic\nServer: https://ntfy.sh\n)"))
      << reveal();
}

TEST(Server, StartFailsWithoutAKnownCLI) {
  if (geteuid() != 0) GTEST_SKIP() << "tickets are minted for root peers";
  Running r([](Server& s) {
    s.CLI = "qvl";
    s.SameProgramHook = [](const std::string&, const std::string&) { return true; };
    s.AppExe = [] { return std::string("/x"); };
    s.Prepare = [](const std::string&, const std::string&, const std::string&) -> Result<Invocation> {
      return Invocation{.Args = {"test"}};
    };
  });
  const std::string t = r.srv.Mint(0);
  auto a = r.client(t).Call(Request{.op = "act", .kind = "test"});
  ASSERT_TRUE(a);
  EXPECT_EQ(EncodeResponse(a->response), R"({"ok":false,"error":"QVL couldn't start that: where the CLI is isn't known"})");
  EXPECT_FALSE(ServerTestPeer::Busy(r.srv));
}

}  // namespace
}  // namespace qvl::apphelp
