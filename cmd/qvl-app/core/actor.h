// The app's action runner: every action the page asks for (a kind, an ID and
// an argument) is carried out by the service as a `qvl` command whose output
// lines come back live. One action at a time; each kind has its own time
// limit; progress lines become events the page polls; the last other JSON
// line is the result; and a text that must not reach the page (a private
// key, canary-token links, the phone topic) moves into `Priv`, shown by the
// app in a window of its own.
//
// Example:
//   auto act = app::NewAppActor(client);        // the app keeps one
//   app::ActResult r = act->Act("kill", "20260101-120000-abcd", "");
//   if (r.Priv) showPrivate(r.Priv->Title, r.Priv->Text);
//   app::Progress p = act->Progress();          // from another thread meanwhile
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
  std::string Title;
  std::string Text;
};

// An action's outcome as the page gets it ({ok, message, details}); Priv is
// never written to JSON.
struct ActResult {
  bool OK = false;
  std::string Message;
  std::string Details;  // raw JSON text; empty: none
  std::optional<Private> Priv;
};

// One progress line of an action.
struct Event {
  std::string Name;  // "event": "step" from the command, "done" from the runner
  std::string Text;
  Time At;
};

// What the page reads while an action runs.
struct Progress {
  bool Running = false;
  std::string Kind;
  std::vector<Event> Events;
};

inline constexpr std::string_view kBusy = "QVL is still busy with the last thing you asked. Try again in a moment.";
// The most an ID or argument may hold before it is sent.
inline constexpr size_t kMaxActText = 8192;

// The time limit of an action kind.
std::chrono::seconds TimeLimit(std::string_view kind);

// The command's result line: {"ok":…,"message":…,"details":…}.
Result<ActResult> ParseResult(std::string_view line);

class Actor {
 public:
  // Runs the action elsewhere and feeds each output line to the handler in
  // order; a refusal is an error of kind Refusal.
  using RemoteFunc = std::function<Status(const Cancel&, const std::string& kind, const std::string& id,
                                          const std::string& arg, const LineFunc& line)>;
  Actor(RemoteFunc remote, std::function<ActResult()> reveal) : remote_(std::move(remote)), reveal_(std::move(reveal)) {}

  // Blocks until the action ended, was refused or ran out of time; never
  // fails: every failure is a result with OK false.
  ActResult Act(const std::string& kind, const std::string& id, const std::string& arg);
  // A copy of the running (or last) action's kind and events.
  app::Progress Progress() const;

 private:
  const RemoteFunc remote_;
  const std::function<ActResult()> reveal_;
  std::mutex run_;        // held for one whole action; tried, never waited for
  mutable std::mutex mu_;  // over the three below
  std::string kind_;
  bool running_ = false;
  std::vector<Event> events_;
};

// The app's actor: actions through the client's Act, the phone topic
// through its Reveal. The client must outlive it.
std::unique_ptr<Actor> NewAppActor(const AppClient& client);

}  // namespace qvl::app
