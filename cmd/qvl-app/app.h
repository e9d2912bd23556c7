// The desktop app's native side without its window: the command line, the one
// state record `App` shared by every task and bound method, the two modes and
// the ticket that decides them, the bound methods the page calls, the content
// policy of the page files and the self-test's judging. The window (GTK and
// WebKit) lives in window.cpp alone and reaches the page's logic through the
// `Shell` it hands over at start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appapi/appapi.h"
#include "apphelp/apphelp.h"
#include "base/error.h"
#include "core/actor.h"
#include "core/client.h"
#include "core/guard.h"
#include "core/prefs.h"

namespace qvl::app {

// ---- Command line -------------------------------------------------------------

struct Options {
  std::string alert;
  bool selftest = false;
  std::string selftestOut;
  bool probe = false;
  std::string debugLog;
  bool elevate = false;
  bool fromService = false;
};

// What parsing decided: go on with the options, or end at once with `exit`
// after printing `out` (standard output) or `err` (standard error).
struct Parsed {
  Options opts;
  std::optional<int> exit;
  std::string out, err;
};
// Options with one or two dashes; text options take the next argument or
// "=value"; parsing stops at the first argument that is no option, or after
// "--". No option and no argument at all means --elevate. A malformed option
// ends with its message and the option list on standard error, status 2.
Parsed ParseOptions(const std::vector<std::string>& args);

// Eight digits, a dash, six digits, a dash, four to eight lower-case hex
// digits; and exactly 64 lower-case hexadecimal digits.
inline bool IsAlertID(std::string_view s) { return appapi::alertIDPattern(s); }
inline bool IsTicket(std::string_view s) { return apphelp::IsTicket(s); }

// ---- The start-up log ------------------------------------------------------------

// Opens the start-up log (created or emptied); without it log lines go nowhere.
void OpenStartLog(const std::string& path);
// One line "HH:MM:SS.mmm <text>", flushed at once; callable from any task.
void StartLog(std::string_view text);

// ---- What the window offers the app -------------------------------------------------

struct Screen {
  int width = 0, height = 0;
  bool current = false;
};

// The window shell, as the app's logic sees it. Every call may come from any
// thread; the shell moves the work to its own thread where it must.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void Show() = 0;  // un-minimise, show and raise
  virtual void Quit() = 0;
  virtual void Reload() = 0;
  virtual bool SetClipboard(const std::string& text) = 0;
  // Shows the text in a native window of its own; returns when it is closed.
  virtual void ShowPrivate(const std::string& title, const std::string& text) = 0;
  virtual std::vector<Screen> Screens() = 0;
  virtual void Resize(int width, int height) = 0;  // and centre
};

// ---- The app's state --------------------------------------------------------------

// A one-slot queue for the exit status.
class ExitQueue {
 public:
  bool Post(int status);  // false when one is already waiting
  std::optional<int> TryTake();

 private:
  std::mutex mu_;
  std::optional<int> v_;
};

struct App {
  explicit App(std::string socket = "") : client(std::move(socket)) {}

  std::string version;
  std::string alert;

  // Guards mode, info, serviceErr, the client's ticket, finished, logLines,
  // pending and the making of act. Taken before the guard's and the
  // preferences' locks, never after; never held while waiting for the service,
  // a command or the person.
  mutable std::mutex mu;
  std::string mode = "locked";
  ServiceInfo info;
  std::optional<Error> serviceErr;

  bool selftest = false;
  bool fromService = false;
  bool probe = false;
  std::string selftestOut;

  Guard* guard = nullptr;
  AppClient client;  // its ticket only in memory
  std::atomic<Shell*> ctx{nullptr};
  ExitQueue done;
  bool finished = false;
  std::vector<std::string> logLines;
  std::deque<std::string> pending;
  std::unique_ptr<Actor> act;
  std::string gl;
  Looks* looks = nullptr;

  // A copy of the client with the ticket of now (read under mu).
  apphelp::Client Client() const;
  bool full() const;
  void refresh();
  Status askAdmin();
  Actor& actor();
  void second(const std::vector<std::string>& args, const std::string& dir);
  // The app logger: warnings, errors and fatal errors of the window shell are
  // kept (at most 50 lines) for the self-test's report.
  void add(std::string_view level, std::string_view message);
};

// ---- Start-up (startup.cpp) ------------------------------------------------------------

// The ticket on `fd` (one line of at most 256 bytes, trimmed), waiting at most
// `limit`; "" unless it is a ticket. The reader may outlive the call.
std::string readTicket(int fd, std::chrono::milliseconds limit = std::chrono::seconds(3));
// The person's temporary folder.
std::string tempDir();
// Whether another copy holds the prompt lock `qvl-app.lock` in `dir`; when
// this copy takes it, it keeps it for the rest of the process.
bool otherCopyOpen(const std::string& dir);
// The administrator prompt running `qvl app grant --uid <uid>` as root; the
// ticket it printed.
Result<std::string> askTicket(uint32_t uid);
// "QVL can't open: …" in a stop dialog.
void tellCantOpen(const Error& err);
// The app cannot open: log, report (self-test) or tell, then exit 1.
[[noreturn]] void fatal(App& a, const Error& err);
// Ends the process at once with the status (stdio flushed).
[[noreturn]] void endProcess(int status);

// Hooks for tests: how the process ends, and the user the prompt is for.
namespace hooks {
inline std::function<void(int)> Exit;
}

// ---- Window and content policy (policy.cpp) -------------------------------------------------

// The page's address (the page scheme and host are the guard's).
inline constexpr std::string_view kPageURL = "qvl://qvl/index.html";
inline constexpr std::string_view kInstanceID = "com.brisvane.qvl-app";

// The policy of every page file, from index.html's one import map.
Result<std::string> contentSecurityPolicy(std::string_view indexHtml);
// The four headers every page file carries, in order.
std::vector<std::pair<std::string, std::string>> pageHeaders(const std::string& csp);

// The window's new size for a screen, or none when it keeps 1440 x 900.
struct WindowSize {
  int width = 0, height = 0;
};
std::optional<WindowSize> fitSize(int screenWidth, int screenHeight);
void fitScreen(Shell& shell);

// One page file by its path ("/index.html"): bytes and content type.
struct PageFile {
  std::string_view bytes;
  std::string_view type;
};
std::optional<PageFile> pageFile(std::string_view path);

// ---- Bound methods (bridge.cpp) -------------------------------------------------------------

// The text of the locked error.
inline constexpr std::string_view kLocked = "this needs administrator rights: use Open QVL";

// One call of a bound method by the page: the method's name and its
// arguments as a JSON array. The answer is JSON text; an error rejects the
// page's promise with its text. May block (Act, OpenElevated, Info).
Result<std::string> Call(App& a, std::string_view method, std::string_view argsJson);
// The bound methods' names, in order.
const std::vector<std::string>& Methods();

// What the shell does after the guard is in place: fit, show, mark shown.
void startup(App& a, Shell& shell, std::function<void()> tryInstall);
// The record the page starts from.
std::string InfoJSON(App& a);
void markShown(App& a);

// ---- Self-test (selftest.cpp) -------------------------------------------------------------

// The problems of a page report, in the order of the rules.
std::vector<std::string> selftestProblemsUnix(std::string_view mode, const std::string& pageJson,
                                              const GuardStatus& g);
// The guard's status as JSON text.
std::string guardJSON(const GuardStatus& g);
// Judges the page's report and finishes the run.
void SelftestDone(App& a, std::string_view report);
// Writes the report {ok false, error} once and ends the run.
void finishWithError(App& a, const std::string& error);
// The 90 s watchdog of a self-test run.
void startWatchdog(App& a);

// The process-wide app and the native facts the window reports.
struct WindowFacts {
  std::function<std::string()> engine = [] { return std::string("WebKitGTK"); };
  std::function<int64_t()> permissionsDenied = [] { return int64_t{0}; };
  std::function<std::string()> pageTrouble = [] { return std::string(); };
};
WindowFacts& facts();

}  // namespace qvl::app
