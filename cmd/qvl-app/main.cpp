// qvl-app: the desktop app. One unprivileged program that shows the embedded
// page in a window and reaches the root service only through the app channel.
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>

#include "app.h"
#include "base/text.h"
#include "window.h"

#ifndef QVL_APP_VERSION
#define QVL_APP_VERSION "v0.0.0"
#endif

using namespace qvl::app;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Parsed p = ParseOptions(args);
  // Set both for a help request (0) and for a bad command line (2); the text goes to standard
  // error in either case.
  if (p.exit) {
    std::fputs(p.err.c_str(), stderr);
    return *p.exit;
  }
  const Options& o = p.opts;
  if (!o.debugLog.empty()) OpenStartLog(o.debugLog);

  // These objects are static because App holds plain pointers to the first two and background
  // tasks keep a reference to the App.
  static Guard guard(Native());
  // Looks holds a mutex and can't be moved, so this relies on the returned object being built in
  // place.
  static Looks looks = newLooks();
  static App a;
  a.version = QVL_APP_VERSION;
  a.selftest = o.selftest;
  a.fromService = o.fromService;
  a.selftestOut = o.selftestOut;
  a.guard = &guard;
  a.looks = &looks;

  if (!o.alert.empty()) {
    if (!IsAlertID(o.alert)) {
      std::fprintf(stderr, "qvl-app: not an alert ID: %s\n", qvl::Quote(o.alert).c_str());
      return 1;
    }
    a.alert = o.alert;
  }
  // The ticket must be set before refresh() below, whose request decides between full and locked
  // mode.
  if (o.fromService) {
    const std::string ticket = readTicket(STDIN_FILENO);
    a.client.SetTicket(ticket);
    StartLog(fmt::format("ticket from the service: {}", !ticket.empty()));
  }
  a.refresh();
  {
    std::lock_guard l(a.mu);
    StartLog(fmt::format("service: {}, full: {}", a.serviceErr ? a.serviceErr->Text() : "<nil>", a.mode == "full"));
  }
  a.gl = glRenderer();
  StartLog("OpenGL renderer: " + qvl::Quote(a.gl));

  bool down = false;
  {
    std::lock_guard l(a.mu);
    down = a.serviceErr.has_value();
  }
  // otherCopyOpen stays last: it takes the prompt lock as a side effect, so it should run only
  // when a prompt would really follow.
  if (o.elevate && !a.full() && !down && !o.selftest && !otherCopyOpen(tempDir())) {
    // A refused or cancelled prompt is only logged, and the window still opens in the mode already
    // found.
    if (auto st = a.askAdmin(); !st) StartLog("administrator prompt: " + st.error().Text());
  }
  endProcess(run(a, args));
}
