// Reaching the person at the screen. The service runs as root with no screen
// of its own; whatever must appear in front of the person (a notice, a
// dialog, the desktop app opened on an alert) runs in the login session of
// whoever owns the console. This finds that person and their graphical
// session, tells whether they are an administrator, starts a program in their
// session with given bytes on its standard input, tracks its end, and tells
// whether they already run a given program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"

namespace qvl::session {

// The person at the screen.
struct AppPerson {
  uint32_t UID = 0;
  std::string Name;
  std::string Home;
  bool Admin = false;
  // The graphical session's environment for the launch ("NAME=value");
  // empty when the person has no graphical session.
  std::vector<std::string> Env;
  bool Verified = false;         // the screen is known to be this person's
  std::string Why;               // why it could not be vouched for; never filled here
  std::string Context;           // a session label; never filled here
};

// One program started in a person's session. PID is the launcher's (the
// launch tool's), not the program's.
class AppLaunch {
 public:
  uint32_t UID = 0;
  int PID = 0;

  // The launcher's exit code once it has ended (0 for a normal end with
  // status 0, its status for another one, 1 when a signal ended it or the
  // wait failed); none while it runs.
  std::optional<uint32_t> Exited();
  // Calls the stop function when one was given, else ends the launch: the
  // launcher and the program it started (one process group) are asked to
  // end, and killed when they have not within a few seconds. Never once the
  // launcher has ended and been reaped.
  void Terminate();
  void Close() {}

 private:
  friend struct launcher;
  struct Tracked {
    std::function<void()> stop;
    std::optional<uint32_t> code;  // set, under the lock, as the launcher is reaped
  };
  Guarded<Tracked> tracked_;
};

// The people at the screen: none at the login window (the console device
// owned by root), else its owner with their graphical session's environment.
// Errors examining the device or looking the account up are returned.
Result<std::vector<AppPerson>> AppPeople();

// A member of the administrators' group, as the group tool answers. An empty
// name or one beginning with "-" never is (and the tool is not run).
bool IsAdmin(std::string_view name);

// The environment a program needs to show a window in the person's graphical
// session, as "NAME=value": DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// XAUTHORITY, each when known. It is read from the person's oldest process
// that names a live display of this machine (an X server's socket, or a
// Wayland socket of theirs in their runtime folder); empty when none does.
std::vector<std::string> GraphicalSession(uint32_t uid);
// Whether `env` names a display to show a window on.
bool HasDisplay(const std::vector<std::string>& env);

// The folder of the local X servers' sockets (a hook: tests use their own).
inline std::string X11Sockets = "/tmp/.X11-unix";

inline constexpr std::string_view kNotRoot = "only the service (root) launches into someone's session";

// Starts the program (an absolute path) in the person's login session with
// `input` on its standard input and the person's `Env` added to its
// environment; a task waits for it to end.
Result<std::shared_ptr<AppLaunch>> LaunchAppFor(std::string_view app, std::string_view input,
                                                const std::vector<std::string>& args, const AppPerson& person);

// Starts the program in the session of whoever owns the console, leaving a
// task to wait for it. False, without an error and without starting
// anything, when nobody is logged in at the console.
Result<bool> LaunchWithInput(std::string_view program, std::string_view input, const std::vector<std::string>& args);

// Asks the tasks that feed and wait for launched programs to stop, waits at
// most `budget` for them and joins those that ended; answers how many still
// run. A launcher whose waiter stopped is left unreaped (so its ID is never
// reused while Terminate may signal it) and never shows as ended.
size_t Stop(std::chrono::nanoseconds budget);

// A process of the user runs exactly that executable.
bool AppRunning(uint32_t uid, std::string_view exe);

}  // namespace qvl::session
