// The service's link to the desktop app, as its pieces are tested: opening
// the app on an alert for the people at the screen, waiting for a launched
// app to show it, and when to tell that the system has an app now.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/state.h"
#include "session/session.h"

namespace qvl::service {

// How long an alert given to the app may take to show, and how often that is
// looked at.
inline constexpr std::chrono::nanoseconds kAppShowLimit = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kAppShowStep = std::chrono::milliseconds(500);
// The app-news task's first check comes this long after the start.
inline constexpr std::chrono::nanoseconds kAppNewsFirst = std::chrono::seconds(60);
// How long the one-time app notice waits for an app that is wanted but not
// there yet.
inline constexpr std::chrono::nanoseconds kAppNewsWait = std::chrono::hours(14 * 24);

// A launched app as the wait sees it: its exit code once it has ended, and
// its end on request.
struct AppProcess {
  std::function<std::optional<uint32_t>()> Exited;
  std::function<void()> Terminate;
};

// A pause of the watch: false when it was cut short because the service is
// stopping.
using AppSleep = std::function<bool(std::chrono::nanoseconds)>;

// Waits for the launched app to report the alert shown, looking every `step`
// up to `limit`. An app that ended counts as shown when `clean_exit` lets an
// exit code of 0 count, or when it reported it before the end. At the limit,
// an app that must be stopped (`terminate`) is, and counts only when it
// reported the alert; any other is left open and counts as shown. A pause cut
// short ends the wait as shown: nothing more is done for a stopping service.
bool waitAppShown(const AppProcess& proc, const std::function<bool()>& shown, bool terminate, bool clean_exit,
                  std::chrono::nanoseconds limit, std::chrono::nanoseconds step, const AppSleep& sleep);

// What opening the app works with: the app channel's server, the session
// package and the service's tasks and log.
struct AppLink {
  std::function<void(uint32_t uid, const std::string& alert_id)> Forget;
  // Queues the alert for the person's open app; false when none runs.
  std::function<bool(uint32_t uid, const std::string& alert_id)> Open;
  // True once after the app reported the alert shown.
  std::function<bool(uint32_t uid, const std::string& alert_id)> Shown;
  std::function<std::string(uint32_t uid)> Mint;
  // A copy of the app runs for the person (without a ticket, when Open
  // failed).
  std::function<bool(uint32_t uid)> Running;
  std::function<Result<AppProcess>(const session::AppPerson& person, std::string_view input,
                                   const std::vector<std::string>& args)>
      Launch;
  std::function<void(const std::string& line)> Log;
  // Runs the job on a watch task of its own, with the pause it waits with.
  std::function<void(std::function<void(const AppSleep& sleep)> job)> Watch;
};

// Shows the alert in the desktop app for each person: queued for the app
// they have open, else the app launched in their graphical session (with a
// ticket for an administrator whose screen is vouched for), each watched
// until it shows the alert; the fallback gets each person whose app can't
// show it. True when the app was asked or opened for at least one person.
// A person who could not be reached at all gets the fallback only when
// someone else was: otherwise the caller's ordinary notice is theirs.
bool openAppWith(const AppLink& link, const std::vector<session::AppPerson>& people, const alerts::Alert& a,
                 const std::function<void(uint32_t uid)>& fallback);

// The one-time app notice's next step: "show", "wait" or "drop".
std::string appNewsNow(const config::State& st, bool wanted, bool available, const Time& now);

}  // namespace qvl::service
