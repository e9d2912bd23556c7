// A small local stand-in for the app-channel client, action runner,
// navigation guard and display preferences, until the real ones are built.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apphelp/apphelp.h"
#include "base/error.h"

namespace qvl::app::core {

// The service's "info" answer.
struct ServiceInfo {
  bool full = false;
  std::string version;
  std::vector<std::string> tour;
  bool welcome = false;
  std::string whatsNew;  // raw JSON array; empty: none
};
Result<ServiceInfo> Info(const apphelp::Client& c);
Result<std::string> Raw(const apphelp::Client& c, const apphelp::Request& r);

struct Private {
  std::string Title, Text;
};
struct ActResult {
  bool ok = false;
  std::string message;
  std::string details;  // raw JSON; empty: none
  std::optional<Private> priv;
};
class Actor {
 public:
  // The client is taken by value and moved into c_, so later changes to the caller's own variable
  // don't replace the one held here.
  explicit Actor(apphelp::Client c) : c_(std::move(c)) {}
  ActResult Act(const std::string& kind, const std::string& id, const std::string& arg);
  std::string ProgressJSON();

 private:
  apphelp::Client c_;
};

// The self-test reads this as evidence: with OK false it reports a problem that quotes Error, and
// with Navigations below 1 it reports that nothing was blocked, so a zero count fails the run.
struct GuardStatus {
  bool OK = false;
  std::string Error;
  int64_t Navigations = 0, Frames = 0, NewWindows = 0, Downloads = 0, IPC = 0;
  std::string LastBlocked;
  std::string ToJSON() const;
};

// The app's side of the navigation guard.
class Guard {
 public:
  // Platform hooks handed in from outside, which keeps window-system types out of this header.
  // Calling an empty std::function throws std::bad_function_call, so a hook must be set before it
  // is called.
  struct Native {
    std::function<void()> tryInstall;
    std::function<int()> state;
    std::function<int64_t(unsigned)> count;
    std::function<std::string()> last;
  };
  explicit Guard(Native n) : n_(std::move(n)) {}
  void attach();
  std::optional<qvl::Error> wait(std::optional<std::chrono::nanoseconds> limit);
  GuardStatus status();

 private:
  Native n_;
  // The mutex makes a Guard neither copyable nor movable, so it has to stay where it was built and
  // be shared by pointer, as App::guard does.
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<qvl::Error> err_;
};

bool allowedNavigation(std::string_view url, std::string_view scheme, std::string_view host);

struct Prefs {
  std::string theme = "system", lang = "system";
  int zoom = 100;
};
class Looks {
 public:
  // Hands back a copy, so the caller's theme, language and zoom don't change under it.
  Prefs prefs() const;
  std::string lang() const;
  struct SetResult {
    bool saved = false;
    std::string lang;
  };
  SetResult set(const std::string& theme, const std::string& lang, int zoom, bool save);
  bool dark() const;
  std::string systemTheme() const { return ""; }

 private:
  // Mutable so that const readers such as prefs() can lock it.
  mutable std::mutex mu_;
  Prefs p_;
};

}  // namespace qvl::app::core
