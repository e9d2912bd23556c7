// The navigation guard: whatever the page or anything injected into it tries,
// the web view must not leave the page (no other address, no new window, no
// download, no camera or microphone, no file dialog). The window's native
// delegate asks the decisions below and does what they say; they count what
// was stopped for the self-test and the page's Info.
//
// Example (the window's policy handler):
//   auto& g = app::Native();
//   if (!g.Navigation(uri, /*has_target=*/true, is_main_frame, /*download=*/false)) ignore(decision);
//   ...
//   app::Guard guard(app::Native());
//   Status st = guard.attach([] { tryInstall(); });   // up to 15 s
//   app::GuardStatus s = guard.status();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qvl::app {

// The one scheme and host the page is served at ("qvl://qvl/index.html").
inline constexpr std::string_view kPageScheme = "qvl";
inline constexpr std::string_view kPageHost = "qvl";

// Only the page's own files: the page scheme and host, with no port, no user
// and no opaque part; path, query and fragment are free.
bool allowedNavigation(std::string_view address);

// What the counters count.
enum class Stopped : unsigned {
  Navigation = 0,       // the main frame sent elsewhere
  FrameNavigation = 1,  // an inline frame sent elsewhere
  NewWindow = 2,
  Download = 3,
  Permission = 4,  // camera, microphone, file dialogs
};

// The process-wide state of the guard on the window's side: whether it is in
// place, what it stopped and the last thing it stopped. Written on the
// window's main thread, read from anywhere.
class NativeGuard {
 public:
  // 0 not yet in place, 1 in place, -1 failed. Set once: later calls do
  // nothing.
  int32_t State() const { return state_.load(); }
  void Installed();
  // The delegates were not the ones expected: "unexpected delegates".
  void InstallFailed(std::string_view why = "unexpected delegates");

  // The counter of `index`; 0 for an index above 4.
  int64_t Count(unsigned index) const;
  // The kind word, a blank and the address cut to 200 bytes; "" until
  // something was stopped.
  std::string Last() const;

  // The decisions; true means allow. Each refusal counts and is remembered.
  // A navigation action: `has_target` is false for a new window or tab.
  bool Navigation(std::string_view address, bool has_target, bool main_frame, bool download);
  // A response: refused when the view can't show it (it would be a download).
  bool Response(std::string_view address, bool can_show);
  // Always refused: a new web view, a download that started anyway, a
  // camera or microphone request, a file dialog.
  void NewWindow(std::string_view address);
  void Download(std::string_view address);
  void Permission();
  void FileDialog();

 private:
  void stop(Stopped what, std::string_view word, std::string_view address);
  std::atomic<int32_t> state_{0};
  std::array<std::atomic<int64_t>, 5> counts_{};
  mutable std::mutex mu_;  // over last_
  std::string last_;
};

// The one the app's window uses.
NativeGuard& Native();

// The guard's state and counters as Info and the self-test report show them.
struct GuardStatus {
  bool OK = false;
  std::string Error;  // the outcome's error, or "not in place yet"
  int64_t Navigations = 0;
  int64_t Frames = 0;
  int64_t NewWindows = 0;
  int64_t Downloads = 0;
  int64_t IPC = 0;  // nothing crosses another way here
  std::string LastBlocked;
};

// The app's side: puts the guard in place once and keeps the outcome.
class Guard {
 public:
  explicit Guard(NativeGuard& native) : native_(native) {}

  // Asks `try_install` (which looks for the web view and installs the guard,
  // on the main thread) every 100 ms until the guard is in place, failed, or
  // 15 s have passed; records the outcome once.
  void attach(const std::function<void()>& try_install);
  // The outcome, waiting for it at most `limit` (none: as long as it takes);
  // "guard: not in place yet" when it has not come in time.
  Status wait(std::optional<std::chrono::nanoseconds> limit = std::nullopt);
  GuardStatus status() const;
  // Tells the waiters the outcome is known. attach calls it; exposed for a
  // window that fails before attaching.
  void settle(Status outcome);

 private:
  NativeGuard& native_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Status err_;
};

inline constexpr std::chrono::seconds kGuardWait{15};

}  // namespace qvl::app
