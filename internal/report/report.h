// The one-shot report page: a caught program's full report (or the list of
// every report) as a self-contained HTML page, made in memory, served exactly
// once from a private server on 127.0.0.1 at an unguessable path, opened in
// the browser of the person at the screen. The reports name the decoy files,
// so the page is never written to disk: after one delivery the address
// answers 410, and every other request 404.
//
// Example:
//   auto once = report::Serve(report::Page(alert));
//   if (!once) return Fail(once.error());
//   (void)report::Open((*once)->URL);
//   Status fetched = (*once)->Wait(std::chrono::seconds(180));
//   (*once)->Close();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timeval.h"

namespace qvl::report {

inline constexpr std::chrono::seconds kShowWait{180};
inline constexpr std::string_view kWhere = "in Terminal, run sudo qvl reports";
inline constexpr std::string_view kGone =
    "This report was already shown once and isn't kept here. To see it again, open it from QVL again.";
inline const Error ErrNotOpened = Error::Sentinel("the page wasn't opened in time");

// The page of one alert's full report.
std::string Page(const alerts::Alert& a);
// The page listing the alerts that have an autopsy, in the order given.
std::string Index(const std::vector<alerts::Alert>& list);

// A page served once.
class Once {
 public:
  ~Once();
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  std::string URL;  // "http://127.0.0.1:<port>/<32 hex digits>"

  // Ok once the page has been delivered; ErrNotOpened after `limit`.
  Status Wait(std::chrono::nanoseconds limit);
  // Stops the server; a delivery in progress gets up to 5 s. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<Once>> Serve(std::string page);
  struct Impl;
  explicit Once(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the one-shot server for the page.
Result<std::unique_ptr<Once>> Serve(std::string page);
// Serves, opens the address with the opener, waits up to 180 s, closes.
Status Show(std::string page);
// Opens the address in the browser of the person at the screen: as root,
// in the console owner's session as that person; else as this user.
Status Open(const std::string& address);

namespace hooks {
// The time the page says it was made.
extern std::function<Time()> Clock;
// What Show opens the address with (Open by default).
extern std::function<Status(const std::string& address)> Opener;
}  // namespace hooks

}  // namespace qvl::report
