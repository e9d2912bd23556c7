// The desktop app's side of the app channel: the requests only the app makes
// (views as raw JSON, "info", the phone topic, and actions whose output is
// read live from the descriptor the service passes), on top of apphelp's
// Client. The app keeps one AppClient for its whole life; its ticket lives
// only here, in memory.
//
// Example:
//   app::AppClient c;                         // the default socket
//   c.SetTicket(ticket);
//   auto view = c.Raw({.op = "snapshot"});    // JSON text, handed on as it is
//   Status st = c.Act(app::Cancel{.deadline = soon}, "test", "", "",
//                     [](std::string_view line) { ... });
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apphelp/apphelp.h"
#include "base/error.h"

namespace qvl::app {

// The service's "info" answer.
struct ServiceInfo {
  bool Full = false;  // the ticket was accepted
  std::string Version;
  std::vector<std::string> Tour;  // the welcome tour's steps still owed
  bool Welcome = false;
  std::string WhatsNew = "[]";  // the what's-new cards as the service sent them (a JSON list)
};

// The "phone-reveal" answer.
struct RevealAnswer {
  bool OK = false;
  std::string Message;
  std::string Title;
  std::string Text;
};

// When an action's reading must stop: a stop request, or a deadline on the
// steady clock (none: no limit).
struct Cancel {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The errors Act ends with when its Cancel ended the reading.
inline const Error ErrTimeLimit = Error::Sentinel("the time limit passed");
inline const Error ErrCancelled = Error::Sentinel("cancelled");

// The longest output line Act takes; its buffer starts at 64 KiB.
inline constexpr size_t kMaxLine = 8u << 20;

using LineFunc = std::function<void(std::string_view line)>;

class AppClient {
 public:
  explicit AppClient(std::string socket = "") : socket_(std::move(socket)) {}

  // The ticket, changed only when the app earns one.
  void SetTicket(std::string ticket);
  std::string Ticket() const;
  // apphelp's client with the ticket as it is now.
  apphelp::Client Client() const;

  // The request's `result` exactly as the service sent it.
  Result<std::string> Raw(const apphelp::Request& req) const;
  Result<ServiceInfo> Info() const;
  Result<RevealAnswer> Reveal() const;
  // Runs one action through the service and hands each line of its output to
  // `line`, in order, on the calling thread. A refusal is an error of kind
  // Refusal whose text is the service's sentence; an answer without output
  // is "QVL's service sent no output". When `cancel` ends, the reading stops
  // at once with ErrTimeLimit or ErrCancelled. The passed descriptor is
  // closed on every path.
  Status Act(const Cancel& cancel, const std::string& kind, const std::string& id, const std::string& arg,
             const LineFunc& line) const;

 private:
  const std::string socket_;
  mutable std::mutex mu_;  // over ticket_
  std::string ticket_;
};

// Reads `fd` line by line until its end, handing each line (without "\n" and
// a "\r" before it) to `line`; stops at once when `cancel` ends. A line over
// `most` bytes ends the reading with an error.
Status ReadLines(int fd, const Cancel& cancel, const LineFunc& line, size_t most = kMaxLine);

}  // namespace qvl::app
