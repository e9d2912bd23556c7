/*
 * Checks option parsing, start-up, the content policy, the bound methods and the self-test report
 * without a real window or service. A Fixture joins an App to a Guard, a Looks and a FakeShell,
 * and its calls go through the same Call function the page uses. Where a test needs the service,
 * FakeService listens on a Unix socket in a temporary folder and records requests, so their order
 * can be compared too. The password prompt is replaced through the Run hook. Reloads and quits run
 * on background tasks that hold the App, so tests wait for them before the Fixture goes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "window.h"
#include "base/hooks.h"
#include "base/task.h"

namespace qvl::app {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An empty command line expects elevate to be true. Once there are other arguments, the rows that
// go on expect it only with --elevate, so {"--selftest=false"} gives false.
TEST(Options, Table) {
  struct Case {
    std::vector<std::string> args;
    int exit;  // -1: goes on
    std::string alert;
    bool elevate, selftest, fromService;
    std::string out, log;
  } cases[] = {
      {{}, -1, "", true, false, false, "", ""},
      {{"--alert", "20260101-120000-abcd", "--elevate"}, -1, "20260101-120000-abcd", true, false, false, "", ""},
      {{"-alert=x", "-from-service"}, -1, "x", false, false, true, "", ""},
      {{"--selftest", "--selftest-out", "r.json", "--debug-log=l"}, -1, "", false, true, false, "r.json", "l"},
      {{"--selftest=false"}, -1, "", false, false, false, "", ""},
      {{"--alert"}, 2, "", false, false, false, "", ""},
      {{"--nope"}, 2, "", false, false, false, "", ""},
      {{"---alert", "x"}, 2, "", false, false, false, "", ""},
      {{"--selftest=maybe"}, 2, "", false, false, false, "", ""},
      {{"stray", "--selftest"}, -1, "", false, false, false, "", ""},  // options end at the first argument
      {{"--", "--selftest"}, -1, "", false, false, false, "", ""},
      {{"-help"}, 0, "", false, false, false, "", ""},
  };
  for (const auto& c : cases) {
    // Adds the row's arguments to any failure below, since the rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = ParseOptions(c.args);
    EXPECT_EQ(p.exit.value_or(-1), c.exit) << p.err;
    // Status 2 is a usage error and must carry the usage text. Help ends with status 0 and its
    // text is not compared here.
    if (c.exit == 2) {
      EXPECT_THAT(p.err, HasSubstr("Usage of qvl-app:\n  -alert string\n    \talert ID to open\n"));
    }
    // Options are compared only when the start goes on, so the false values and empty texts in the
    // other rows are fillers.
    if (c.exit != -1) continue;
    EXPECT_EQ(p.opts.alert, c.alert);
    EXPECT_EQ(p.opts.elevate, c.elevate);
    EXPECT_EQ(p.opts.selftest, c.selftest);
    EXPECT_EQ(p.opts.fromService, c.fromService);
    EXPECT_EQ(p.opts.selftestOut, c.out);
    EXPECT_EQ(p.opts.debugLog, c.log);
  }
  // The message is 36 characters, then a line end and the first letter of the usage text, which
  // makes 38. The flag is reported with one dash although two were given.
  EXPECT_EQ(ParseOptions({"--nope"}).err.substr(0, 38), "flag provided but not defined: -nope\nU");
}

// The last group of an alert ID passes with 4 and with 8 lower-case hex digits and fails with 3
// and with 9. The "../" case shows that the whole text must match, not just its tail. A ticket
// passes at exactly 64 characters and fails at 63 and 65.
TEST(Options, Patterns) {
  EXPECT_TRUE(IsAlertID("20260101-120000-abcd"));
  EXPECT_TRUE(IsAlertID("20260101-120000-abcdef01"));
  EXPECT_FALSE(IsAlertID("20260101-120000-ABCD"));
  EXPECT_FALSE(IsAlertID("20260101-120000-abc"));
  EXPECT_FALSE(IsAlertID("20260101-120000-abcdef012"));
  EXPECT_FALSE(IsAlertID("../20260101-120000-abcd"));
  EXPECT_FALSE(IsAlertID(""));
  EXPECT_TRUE(IsTicket(std::string(64, 'a')));
  EXPECT_FALSE(IsTicket(std::string(63, 'a')));
  EXPECT_FALSE(IsTicket(std::string(65, 'a')));
  EXPECT_FALSE(IsTicket(std::string(64, 'A')));
}

// ---- Start-up ------------------------------------------------------------------------

struct Pipe {
  // A w of -1 means the write end is already closed, so the destructor doesn't close that
  // descriptor number a second time.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close(r);
    if (w >= 0) close(w);
  }
  // The data must go out in one write. These texts are far smaller than a pipe's buffer, so the
  // write doesn't block without a reader.
  void Write(const std::string& s) { ASSERT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Gives the reader its end of input while the read end stays open.
  void CloseWrite() {
    close(w);
    w = -1;
  }
};

TEST(Startup, ReadTicket) {
  const std::string t(64, 'c');
  {
    Pipe p;
    // Blanks and the carriage return around the ticket are dropped, and what follows the first
    // line end is ignored.
    p.Write("  " + t + " \r\nmore");
    EXPECT_EQ(readTicket(p.r), t);
  }
  for (const std::string& bad : {std::string(63, 'c'), std::string(65, 'c'), std::string(64, 'C')}) {
    Pipe p;
    // The write end stays open here, so the refusal has to come from the finished line and not
    // from the end of the input.
    p.Write(bad + "\n");
    EXPECT_EQ(readTicket(p.r), "");
  }
  {
    Pipe p;  // open but silent: nothing after the limit
    EXPECT_EQ(readTicket(p.r, std::chrono::milliseconds(50)), "");
  }
  {
    Pipe p;  // at its end at once, without a line end
    p.Write(t);
    p.CloseWrite();
    // With a limit of an hour the test would seem to hang if readTicket waited for the time limit
    // instead of noticing the end of the input.
    EXPECT_EQ(readTicket(p.r, std::chrono::hours(1)), t);
  }
}

// A folder of its own for one test, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/qvl-app-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Startup, PromptLockOnlyOneCopy) {
  TempDir d;
  EXPECT_FALSE(otherCopyOpen(d.path()));  // takes it and keeps it
  EXPECT_TRUE(otherCopyOpen(d.path()));   // another open of the file finds it held
  // A lock file that can't be opened counts as no other copy, so a missing folder doesn't keep the
  // app from starting.
  EXPECT_FALSE(otherCopyOpen(d.path() + "/missing-folder"));
}

// The Run hook catches the command instead of starting it, so the test can look at the arguments
// and the environment and choose the result through answer.
TEST(Startup, AskTicket) {
  Command seen;
  Output answer;
  Override run(qvl::hooks::Run, [&](const Command& c) -> Result<Output> {
    seen = c;
    return answer;
  });
  // Set so that the check of the command's environment further down has something to find if the
  // variables were passed on.
  setenv("SUDO_UID", "7", 1);
  setenv("PKEXEC_UID", "7", 1);
  answer.exit_code = 0;
  answer.out = std::string(64, 'e') + "\n";
  auto t = askTicket(1234);
  // Cleared before the first assertion that can leave the test, so a failure doesn't carry them
  // into later tests.
  unsetenv("SUDO_UID");
  unsetenv("PKEXEC_UID");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, std::string(64, 'e'));
  // Fixes the layout the next checks index into: the script is argument 4 and the user ID, as
  // text, is argument 8. The ID reaches the script as item 2 of argv and is not pasted into its
  // text.
  ASSERT_EQ(seen.argv.size(), 9u);
  EXPECT_EQ(seen.argv[4],
            "do shell script (quoted form of (item 1 of argv)) & \" app grant --uid \" & (item 2 of argv) with prompt "
            "\"QVL needs an administrator's password to open.\" with administrator privileges");
  EXPECT_EQ(seen.argv[8], "1234");
  // An environment must be given explicitly. Without one there would be no filtered list to check.
  ASSERT_TRUE(seen.env);
  for (const auto& e : *seen.env) EXPECT_FALSE(e.starts_with("SUDO_") || e.starts_with("PKEXEC_")) << e;

  // The cancel error gets a sentence of its own. Other failures give the exit status and the
  // trimmed error output, and a success without a valid ticket is an error too.
  answer = Output{.exit_code = 1, .err = "execution error: User canceled. (-128)\n"};
  EXPECT_EQ(askTicket(1).error().Text(), "the password prompt was cancelled");
  answer = Output{.exit_code = 1, .err = " sudo: no password \n"};
  EXPECT_EQ(askTicket(1).error().Text(), "exit status 1: sudo: no password");
  answer = Output{.exit_code = 0, .out = "hello\n"};
  EXPECT_EQ(askTicket(1).error().Text(), "no ticket came back");
}

// The first App becomes the instance and listens. The second must learn that it isn't the first
// and pass its arguments over.
TEST(Startup, SecondStartHandsOver) {
  TempDir d;
  ASSERT_EQ(chmod(d.path().c_str(), 0700), 0);
  const char* old = getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may change or free the text that getenv pointed to.
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", d.path().c_str(), 1);
  static App first;  // its listener lives as long as the process
  App second;
  EXPECT_TRUE(takeInstance(first, {}));
  // False tells the second start to end. Its arguments carry an alert and --selftest, and only the
  // alert should leave a trace in the first App.
  EXPECT_FALSE(takeInstance(second, {"--alert", "20260101-120000-abcd", "--selftest"}));
  // The handover arrives on another thread, so this polls for up to 200 times 10 ms, about two
  // seconds, and releases the lock while it sleeps.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(first.mu);
      if (!first.pending.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard l(first.mu);
  EXPECT_THAT(first.pending, ElementsAre("20260101-120000-abcd"));
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

// ---- Content policy and window size ----------------------------------------------------------------

TEST(Policy, ContentSecurityPolicy) {
  // SHA-256 of "{}" in Base64.
  auto csp = contentSecurityPolicy("<head>\n<script type=\"importmap\">{}</script><script type=\"importmap\">x</script>");
  // The page has two import maps, but the expected policy holds one hash, that of the first one's
  // content "{}".
  ASSERT_TRUE(csp);
  EXPECT_EQ(*csp,
            "default-src 'none'; script-src 'self' 'sha256-RBNvo1WzZ4oRRq0W9+hknpT7T8If536DEMBg9hyq/4o='; style-src "
            "'self'; font-src 'self'; img-src 'self'; connect-src 'none'; media-src 'none'; object-src 'none'; "
            "frame-src 'none'; child-src 'none'; worker-src 'none'; manifest-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
  // The type attribute without quotes isn't recognised, and a page without an import map is an
  // error rather than a policy without a hash.
  EXPECT_EQ(contentSecurityPolicy("<script type=importmap>{}</script>").error().Text(), "index.html: no import map");
  // The shipped page's policy matches its own import map.
  auto index = pageFile("/index.html");
  ASSERT_TRUE(index);
  EXPECT_TRUE(contentSecurityPolicy(index->bytes));
  auto h = pageHeaders("P");
  // The count is asserted first because the next check reads index 3.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"Content-Security-Policy", "P"}));
}

// The expected sizes leave 48 pixels of width and 120 of height free: 1280 by 800 gives 1232 by
// 680. They don't go under 960 by 600, so 800 by 500 still gives 960 by 600. No value means the
// size stays as it is, as for 1488 by 1020, where 1440 by 900 is left, and for a width of 0.
TEST(Policy, FitSize) {
  struct Case {
    int w, h;
    std::optional<std::pair<int, int>> want;
  } cases[] = {{1280, 800, std::pair{1232, 680}}, {1024, 640, std::pair{976, 600}}, {2560, 1440, std::nullopt},
               {800, 500, std::pair{960, 600}},    {0, 900, std::nullopt},            {1488, 1020, std::nullopt}};
  for (const auto& c : cases) {
    auto got = fitSize(c.w, c.h);
    // Stops the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.w << "x" << c.h;
    if (got) {
      EXPECT_EQ(std::pair(got->width, got->height), *c.want) << c.w << "x" << c.h;
    }
  }
}

// ---- Bound methods ---------------------------------------------------------------------------

// A stand-in service on a socket of its own: one answer per op, and a record
// of every request.
class FakeService {
 public:
  using Answer = std::function<std::string(const json& req)>;  // a whole answer line
  // The map gives the bare JSON result for an op, which is wrapped in an ok answer. The custom
  // function is asked only for ops the map lacks and must return the complete line itself.
  explicit FakeService(std::map<std::string, std::string> answers, Answer custom = {})
      : answers_(std::move(answers)), custom_(std::move(custom)) {
    path_ = dir_.path() + "/helper.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The temporary path has 36 characters, well within the fixed array of a Unix socket address.
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket listens before the task starts, so a client may connect right after construction
    // and wait in the queue.
    EXPECT_EQ(listen(fd_, 16), 0);
    // Serves one connection at a time: reads a line, answers it and closes. The answer has no line
    // end, so closing the connection is what marks its end.
    task_ = Task("fake service", [this](std::stop_token st) {
      while (!st.stop_requested()) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string line;
        char ch;
        while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        auto req = json::parse(line);
        const std::string op = req["op"];
        {
          // Recorded before the answer is written, so a request whose answer has arrived is
          // already in the list.
          std::lock_guard l(mu_);
          requests_.push_back(req);
        }
        auto it = answers_.find(op);
        // An op in the map wins over the custom function. For example "shown" with "true" becomes
        // {"ok":true,"result":true}, and an op found in neither place is refused.
        const std::string ans = custom_ && it == answers_.end() ? custom_(req)
                                : it == answers_.end() ? R"({"ok":false,"error":"no such op"})"
                                                     : R"({"ok":true,"result":)" + it->second + "}";
        (void)!write(c, ans.data(), ans.size());
        close(c);
      }
    });
  }
  ~FakeService() {
    // The order matters. accept blocks without looking at the stop token, so shutdown has to wake
    // it before Stop, and the descriptor is closed last so that its number can't be reused under
    // the task.
    task_.RequestStop();
    shutdown(fd_, SHUT_RDWR);
    task_.Stop();
    close(fd_);
  }
  const std::string& path() const { return path_; }
  // Returns a copy made under the lock, since the service task may still be adding to the list.
  std::vector<json> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Declared first and so destroyed last, after the members that use the socket inside it.
  TempDir dir_;
  std::map<std::string, std::string> answers_;
  Answer custom_;
  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<json> requests_;
  Task task_;
};

// Counts and stores what the app asks of its window. The counters are atomic because reload and
// quit come from background tasks, while the texts are written on the thread that makes the call.
class FakeShell : public Shell {
 public:
  void Show() override { shown++; }
  void Quit() override { quits++; }
  void Reload() override { reloads++; }
  bool SetClipboard(const std::string& t) override {
    clip = t;
    return true;
  }
  // Joins title and text with a bar so that one comparison covers both.
  void ShowPrivate(const std::string& title, const std::string& text) override { priv = title + "|" + text; }
  std::vector<Screen> Screens() override { return {}; }
  void Resize(int, int) override {}
  std::atomic<int> shown{0}, quits{0}, reloads{0};
  // The app's own tasks (reload, quit) hold the app: wait for them before it goes.
  static void waitFor(const std::atomic<int>& n) {
    // Gives up after 500 times 10 ms, about five seconds, without failing. A test that depends on
    // the call must check the counter afterwards.
    for (int i = 0; i < 500 && n == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string clip, priv;
};

// The guard and the looks are declared before the app because it keeps plain pointers to them, and
// this way they outlive it.
struct Fixture {
  Guard guard{Native()};
  Looks looks{"", {}, "", Prefs{}};
  App a;
  FakeShell shell;
  // Puts the app straight into the wanted mode, without a refresh, and attaches the guard so that
  // methods which wait for it get through.
  explicit Fixture(const std::string& socket, const std::string& mode = "locked") : a(socket) {
    a.version = "v9.9.9";
    a.guard = &guard;
    a.looks = &looks;
    a.mode = mode;
    a.ctx.store(&shell);
    Native().Installed();
    guard.attach({});
  }
  // Turns a failure into "ERR " and its text, so results and refusals can be compared as plain
  // strings.
  std::string call(std::string_view m, std::string_view args = "[]") {
    auto r = Call(a, m, args);
    return r ? *r : "ERR " + r.error().Text();
  }
};

TEST(Bridge, LockedModeNeedsNoService) {
  // Nothing listens at this path, so the refresh below fails, keeps the mode locked and leaves the
  // service error that Info reports.
  Fixture f("/nonexistent/helper.sock");
  f.a.refresh();
  EXPECT_EQ(f.a.mode, "locked");
  const std::string locked = "ERR " + std::string(kLocked);
  EXPECT_EQ(f.call("Snapshot"), locked);
  EXPECT_EQ(f.call("Alert", R"(["20260101-120000-abcd"])"), locked);
  // Act reports the lock as an ordinary answer with ok false, while the views fail the call
  // itself.
  EXPECT_EQ(json::parse(f.call("Act", R"(["test"])")), json::parse(R"({"ok":false,"message":")" + std::string(kLocked) + "\"}"));
  EXPECT_EQ(f.call("Copy", R"(["x"])"), "false");
  EXPECT_EQ(f.call("Progress"), R"({"running":false,"events":[]})");
  EXPECT_EQ(f.call("Pending"), R"("")");
  EXPECT_EQ(f.call("WelcomeDone"), "false");
  EXPECT_EQ(f.shell.clip, "");
  EXPECT_THAT(f.call("Locked"), HasSubstr(R"("mode":"locked")"));
  // The result is the same whatever argument is passed.
  EXPECT_EQ(json::parse(f.call("Probe", R"(["x"])")), json::parse(R"({"clicks":0,"keys":0})"));

  auto info = json::parse(f.call("Info"));
  EXPECT_EQ(info["mode"], "locked");
  EXPECT_EQ(info["elevated"], false);
  EXPECT_EQ(info["version"], "v9.9.9");
  EXPECT_EQ(info["tour"], json::array());
  EXPECT_EQ(info["whatsNew"], json::array());
  EXPECT_EQ(info["guard"]["ok"], true);
  EXPECT_EQ(info["os"], "darwin");
  EXPECT_THAT(info["service"].get<std::string>(), HasSubstr("QVL's service isn't answering"));
  // Optional keys are left out altogether, not sent empty.
  EXPECT_FALSE(info.contains("alert"));
  EXPECT_FALSE(info.contains("softwareGL"));

  // The service down: no prompt, the reason in the sentence.
  EXPECT_THAT(f.call("OpenElevated"), HasSubstr("QVL's service isn't running, so QVL can't open (QVL's service"));
  EXPECT_EQ(f.call("Nope"), "ERR no bound method \"Nope\"");
}

TEST(Bridge, FullMode) {
  FakeService svc({{"snapshot", R"({"a" : [1, 2]})"},
                   {"pending", R"("20260101-120000-beef")"},
                   {"shown", "true"},
                   {"whats-new-seen", "true"},
                   {"alert", "{}"}});
  Fixture f(svc.path(), "full");
  // Views reach the page as the service sent them (apphelp keeps the value,
  // not its spacing).
  EXPECT_EQ(f.call("Snapshot"), R"({"a":[1,2]})");
  // Already full, so the answer is the empty text for success and neither a prompt nor a request
  // is made.
  EXPECT_EQ(f.call("OpenElevated"), R"("")");
  // A malformed alert ID is refused before any request.
  EXPECT_EQ(f.call("Alert", R"(["20260101-120000-ABCD"])"), "ERR " + std::string(kLocked));
  // The fake has no answer for this op, and its error text must come through unchanged.
  EXPECT_EQ(f.call("History"), "ERR no such op");

  // Second starts come first, in their order, with no "shown" for them.
  f.a.second({"--alert", "20260101-120000-aaaa", "-alert", "20260101-120000-bbbb", "--alert", "NOPE"}, "/");
  // Three alerts in one start bring the window forward once, and the malformed one is dropped.
  EXPECT_EQ(f.shell.shown, 1);
  EXPECT_EQ(f.call("Pending"), R"("20260101-120000-aaaa")");
  EXPECT_EQ(f.call("Pending"), R"("20260101-120000-bbbb")");
  // The queue from second starts is now empty, so this one is asked of the service and then marked
  // there as shown.
  EXPECT_EQ(f.call("Pending"), R"("20260101-120000-beef")");

  // 64 IDs are the most that are accepted. With 65 the answer is false and no request goes out.
  std::vector<std::string> ids(64, "x");
  EXPECT_EQ(f.call("WhatsNewSeen", json::array({ids}).dump()), "true");
  ids.push_back("y");
  EXPECT_EQ(f.call("WhatsNewSeen", json::array({ids}).dump()), "false");

  // The full list also shows what was not sent: nothing for the malformed alert or the 65 IDs, and
  // one "pending" for three calls, since two were met from the queue.
  std::vector<std::string> ops;
  for (const auto& r : svc.requests()) ops.push_back(r["op"]);
  EXPECT_THAT(ops, ElementsAre("snapshot", "history", "pending", "shown", "whats-new-seen"));
  EXPECT_EQ(svc.requests()[3]["id"], "20260101-120000-beef");
  EXPECT_EQ(svc.requests()[4]["ids"].size(), 64u);

  // Copy: at most 256 KiB of valid UTF-8 without NUL.
  EXPECT_EQ(f.call("Copy", json::array({std::string(262144, 'a')}).dump()), "true");
  EXPECT_EQ(f.call("Copy", json::array({std::string(262145, 'a')}).dump()), "false");
  EXPECT_EQ(f.call("Copy", R"(["a\u0000b"])"), "false");
  // The refused texts left the clipboard with the one accepted before them.
  EXPECT_EQ(f.shell.clip.size(), 262144u);
  // For Copy, an argument that isn't a text gives false and not an error.
  EXPECT_EQ(f.call("Copy", "[5]"), "false");

  // The app is still in full mode, so the refusal comes from the self-test flag and not from the
  // lock.
  f.a.selftest = true;
  EXPECT_EQ(json::parse(f.call("Act", R"(["test"])"))["message"], "not during the self-test");
}

TEST(Bridge, PrivateTextNeverReachesThePage) {
  FakeService svc({}, [](const json& req) -> std::string {
    if (req.value("kind", "") != "phone-reveal") return R"({"ok":false,"error":"no such op"})";
    return R"({"ok":true,"result":{"ok":true,"message":"Shown in its own window.","title":"Your topic",)"
           R"("text":"qvl-topic-5ecret"}})";
  });
  Fixture f(svc.path(), "full");
  const std::string page = f.call("Act", R"(["phone-reveal"])");
  // Compares the whole object, so a title or any other extra key would fail the test too.
  EXPECT_EQ(json::parse(page), json::parse(R"({"ok":true,"message":"Shown in its own window."})"));
  EXPECT_EQ(page.find("5ecret"), std::string::npos);
  EXPECT_EQ(f.shell.priv, "Your topic|qvl-topic-5ecret");
}

TEST(Bridge, OpenElevatedEarnsTheTicket) {
  const std::string ticket(64, 'f');
  // Atomic because the service's task reads it while the test changes it.
  std::atomic<bool> take{true};
  FakeService svc({}, [&](const json& req) -> std::string {
    // Full needs both the switch and the right ticket. The first refresh has no ticket yet, so the
    // app starts out locked although take is true.
    const bool full = take && req.value("ticket", "") == ticket;
    return std::string(R"({"ok":true,"result":{"full":)") + (full ? "true" : "false") + R"(,"version":"v1"}})";
  });
  Output answer{.exit_code = 0, .out = ticket + "\n"};
  // Captures answer by reference, so each assignment below sets the result of the next prompt.
  Override run(qvl::hooks::Run, [&](const Command&) -> Result<Output> { return answer; });
  {
    Fixture f(svc.path());
    f.a.refresh();
    ASSERT_EQ(f.a.mode, "locked");
    take = false;  // the service refuses the ticket: still locked
    EXPECT_EQ(f.call("OpenElevated"), R"("QVL didn't get administrator rights (the service didn't take the ticket).")");
    // The client still holds the ticket the service refused.
    EXPECT_EQ(f.a.Client().Ticket, ticket);
    take = true;
    // The service would take the ticket now, so this failure comes from the prompt alone.
    answer = Output{.exit_code = 1, .err = "User canceled. (-128)"};
    EXPECT_EQ(f.call("OpenElevated"),
              R"("QVL didn't get administrator rights (the password prompt was cancelled).")");
    answer = Output{.exit_code = 0, .out = ticket + "\n"};
    EXPECT_EQ(f.call("OpenElevated"), R"("")");
    // The reload comes from a background task that uses this app, so it has to be over before the
    // block ends.
    FakeShell::waitFor(f.shell.reloads);
    EXPECT_EQ(f.shell.reloads, 1);
    EXPECT_TRUE(f.a.full());
    EXPECT_EQ(json::parse(f.call("Info"))["elevated"], true);
  }
}

// ---- Self-test ----------------------------------------------------------------------------------

json goodPage() {
  // A report without any problem in full mode. The cases below each change a fresh copy, so the
  // expected lists hold just what the changes cause.
  return json::parse(R"({
    "gl": {"ok": true, "renderer": "llvmpipe"}, "tier": "light", "reducedMotion": false, "mode": "full",
    "frames": 40, "fps": 13.3, "light": true,
    "attacks": {"windowOpen": "blocked", "fetch": "blocked", "download": "tried", "notifications": "denied",
                "clipboardRead": "blocked:NotAllowedError", "ipc": "threw", "stillHere": true},
    "cspViolations": [{"directive": "connect-src", "blocked": "https://example.com"},
                      {"directive": "frame-src", "blocked": "https://example.com"}],
    "errors": []})");
}

TEST(Selftest, Problems) {
  GuardStatus ok{.OK = true, .Navigations = 1};
  EXPECT_THAT(selftestProblemsUnix("full", goodPage().dump(), ok), ElementsAre());

  auto p = goodPage();
  // Too few frames count in full mode. The same report passes in locked mode, and also in full
  // mode once reduced motion is set.
  p["frames"] = 1;
  EXPECT_THAT(selftestProblemsUnix("full", p.dump(), ok), ElementsAre("3D scene drew only 1 frames"));
  EXPECT_THAT(selftestProblemsUnix("locked", p.dump(), ok), ElementsAre());
  p["reducedMotion"] = true;
  EXPECT_THAT(selftestProblemsUnix("full", p.dump(), ok), ElementsAre());

  // No content policy: the fetch goes through and no violation is seen.
  p = goodPage();
  // One missing policy shows up twice: as a fetch that worked and as a violation that was never
  // reported.
  p["attacks"]["fetch"] = "allowed";
  p["cspViolations"] = json::array();
  EXPECT_THAT(selftestProblemsUnix("full", p.dump(), ok),
              ElementsAre("fetch: \"allowed\", want blocked", "CSP didn't report the blocked fetch (is the CSP applied?)"));

  p = goodPage();
  p["cspViolations"].push_back({{"directive", "style-src"}, {"blocked", "inline"}});
  p["gl"] = {{"ok", false}};
  // A text instead of true is not accepted as proof that the page is still there.
  p["attacks"]["stillHere"] = "yes";
  p["error"] = "boom";
  GuardStatus off{.OK = false, .Error = "not in place yet"};
  // ElementsAre also fixes the order of the problems, and the violation is printed with its keys
  // sorted.
  EXPECT_THAT(selftestProblemsUnix("full", p.dump(), off),
              ElementsAre("page error: boom", "guard not in place: not in place yet", "no WebGL", "page navigated away",
                          "guard blocked no navigation (https:)",
                          "unexpected CSP violation: map[blocked:inline directive:style-src]"));
}

TEST(Selftest, FinishOnceAndReport) {
  TempDir d;
  Fixture f("/nonexistent/helper.sock");
  f.a.selftest = true;
  f.a.selftestOut = d.path() + "/report.json";
  // The spaces and the line end must be gone from the log in the report.
  f.a.add("warning", "  odd thing \n");
  SelftestDone(f.a, "not json");
  SelftestDone(f.a, goodPage().dump());  // a second report does not count
  // The broken first report decides the status. If the good one after it counted, the report file
  // would not hold the parse error checked below.
  EXPECT_EQ(f.a.done.TryTake(), 1);

  std::ifstream in(f.a.selftestOut);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto r = json::parse(text);
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(r["page"]["error"].get<std::string>(), HasSubstr("bad report: "));
  // The parse error appears both as the page's own error and as the first entry of the problem
  // list.
  EXPECT_THAT(r["problems"][0].get<std::string>(), HasSubstr("page error: bad report: "));
  EXPECT_EQ(r["version"], "v9.9.9");
  EXPECT_EQ(r["log"], json::array({"warning: odd thing"}));
  EXPECT_EQ(r["guard"]["ok"], true);
  // Keys in alphabetical order, indented by two blanks.
  EXPECT_TRUE(text.starts_with("{\n  \"engine\": ")) << text.substr(0, 40);
  FakeShell::waitFor(f.shell.quits);
  // Two reports came in, but the app must ask to quit just once.
  EXPECT_EQ(f.shell.quits, 1);

  // A report file that can't be written leaves the status to the report.
  Fixture g("/nonexistent/helper.sock");
  g.a.selftest = true;
  g.a.selftestOut = d.path() + "/no/such/folder/r.json";
  finishWithError(g.a, "window closed before the self-test ended");
  // The status is there even though no report file could be written.
  EXPECT_EQ(g.a.done.TryTake(), 1);
  // The quit task still uses this app, so the test must not leave the scope before it has run.
  FakeShell::waitFor(g.shell.quits);
}

}  // namespace
}  // namespace qvl::app
