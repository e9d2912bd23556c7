// The app's action runner: every action the page asks for (a kind, an ID and
// an argument) is carried out by the service as a `qvl` command whose output
// lines come back live. One action at a time; each kind has its own time
// limit; progress lines become events the page polls; the last other JSON
// line is the result; and a text that must not reach the page (a private
// key, canary-token links, the phone topic) moves into `Private`, shown by
// the app in a window of its own.
//
// Its records and Actor have the shape of the service side's runner, so that
// the app can take that one as it is once both sides share it.
//
// Example:
//   auto act = app::NewAppActor(client);        // the app keeps one
//   app::ActionResult r = act->Act("kill", "20260101-120000-abcd", "");
//   if (r.Private) showPrivate(r.Private->Title, r.Private->Text);
//   std::string progress = act->Progress().JSON();   // from another thread meanwhile
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"
#include "core/client.h"

namespace qvl::app {

// A text for the person's eyes only.
struct Private {
  std::string Title, Text;
};

// An action's outcome as the page gets it: {ok, message, details}. `details`
// is raw JSON text (empty: none); `Private` is never written to JSON.
struct ActionResult {
  bool ok = false;
  std::string message;
  std::string details;
  std::optional<app::Private> Private;
  std::string JSON() const;
};

// One progress line: "step" from the command line, "done" from the Actor.
struct Event {
  std::string event, text;
  Time time;
};

// What the page reads while an action runs: {running, kind, events}.
struct Progress {
  bool running = false;
  std::string kind;
  std::vector<Event> events;
  std::string JSON() const;
};

using LineFn = std::function<void(const std::string& line)>;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kBusy = "QVL is still busy with the last thing you asked. Try again in a moment.";

// The command's result line: {"ok":…,"message":…,"details":…}.
Result<ActionResult> ParseResult(std::string_view line);

class Actor {
 public:
  // Runs the action elsewhere and feeds each output line to the handler in
  // order until the deadline; a refusal is an error made as a refusal.
  std::function<Status(Deadline, const std::string& kind, const std::string& id, const std::string& arg,
                       const LineFn& line)>
      Remote;
  // The phone topic.
  std::function<ActionResult()> Reveal;
  // The time limit of a kind; unset: the built-in table.
  std::function<std::chrono::milliseconds(std::string_view kind)> LimitFor;

  // Blocks until the action ended, was refused or ran out of time; never
  // fails: every failure is a result with ok false.
  ActionResult Act(const std::string& kind, const std::string& id, const std::string& arg);
  // A copy of the running (or last) action's kind and events.
  app::Progress Progress() const;

  // The built-in time limit of a kind.
  static std::chrono::milliseconds Limit(std::string_view kind);

 private:
  std::mutex run_;         // held for one whole action; tried, never waited for
  mutable std::mutex mu_;  // over the three below
  std::string kind_;
  bool running_ = false;
  std::vector<Event> events_;
};

// The app's actor: actions through the client's Act, the phone topic
// through its Reveal. The client must outlive it.
std::unique_ptr<Actor> NewAppActor(const AppClient& client);

}  // namespace qvl::app
