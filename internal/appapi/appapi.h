// What the desktop app may ask of the service: the action kinds and the
// checked `qvl` command lines they become, the tables every view dresses a
// decoy and a preset with, and the ID forms the channel accepts.
//
// Example:
//   appapi::Exists ex{.Alert = [](std::string_view id) { return appapi::AlertExists(id); }};
//   auto inv = appapi::Prepare("kill", "20260101-120000-abcd", "", ex);
//   if (!inv) refuse(inv.error().Text());       // a sentence for the person
//   else run(cli, inv->Args, inv->Stdin);        // never through a shell
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::config {
struct Config;
struct Secrets;
}

namespace qvl::appapi {

// ---- Display tables -----------------------------------------------------------

struct BaitDisplay {
  std::string Label;
  std::string Icon;
  std::string Category;
  std::string Blurb;
  int Rank = 0;
};

// How every view shows a decoy: its table row, else a custom decoy's name,
// else the catalog's entry, else the name (or ID) itself.
BaitDisplay baitInfo(std::string_view id, std::string_view name);

// The category order wherever decoys are counted by category.
const std::vector<std::string>& categoryOrder();

struct PresetOption {
  std::string id, name, says;
  std::vector<std::string> does;
};
// "alert", "balanced", "strict".
const std::vector<PresetOption>& presetOptions();

struct PresetView {
  std::string id, name, says;
};
PresetView presetView(const config::Config& cfg);

// The word for the computer on this build, and the catalog's reason for a
// decoy that waits for the system's permission.
std::string_view machineWord();
std::string_view waitingReason();
// Every "PC" in `text` as machineWord.
std::string MachineText(std::string_view text);
// The settings view's label of a canary token kind; the kind itself when unknown.
std::string CanaryLabel(std::string_view kind);

// ---- ID forms (the whole text must match) ---------------------------------------

bool alertIDPattern(std::string_view s);
bool baitIDPattern(std::string_view s);
bool hex12Pattern(std::string_view s);
bool digestPattern(std::string_view s);
bool ValidWallet(std::string_view s);

// ---- Actions ------------------------------------------------------------------

// One prepared `qvl` run: the arguments after the program, and what it reads
// on standard input (empty for all kinds but phone-set and canary-on).
struct Invocation {
  std::vector<std::string> Args;
  std::string Stdin;
};

// The existence tests an action's ID is put to; an absent one answers no.
struct Exists {
  std::function<bool(std::string_view)> Alert;
  std::function<bool(std::string_view)> Bait;
  std::function<bool(std::string_view)> Catalog;
  std::function<bool(std::string_view)> Rule;
};

// The one gate between an app's request and a root command line. Without an
// error the invocation is complete and safe to run; the error's text is the
// refusal, to be shown as it is.
Result<Invocation> Prepare(std::string_view kind, std::string_view id, std::string_view arg, const Exists& ex);

// ---- The action runner ------------------------------------------------------------

// What the app shows in a window of its own and never hands to the page.
struct Private {
  std::string Title, Text;
};

// The outcome of one action as the page reads it: {ok, message, details}.
// `details` is raw JSON text (empty: none); `Private` is never serialised.
struct ActionResult {
  bool ok = false;
  std::string message;
  std::string details;
  std::optional<appapi::Private> Private;
  std::string JSON() const;
};

// One progress line: "step" from the command line, "done" from the Actor.
struct Event {
  std::string event, text;
  Time time;
};

struct Progress {
  bool running = false;
  std::string kind;
  std::vector<Event> events;
  std::string JSON() const;
};

using LineFn = std::function<void(const std::string& line)>;
using Deadline = std::chrono::steady_clock::time_point;
// Runs the program with the arguments and standard input, hands every line of
// its standard output to `line` in order, and returns its failure once it
// has ended or the deadline has passed.
using Runner = std::function<qvl::Status(Deadline, const std::string& program, const std::vector<std::string>& args,
                                         const std::string& stdin_text, const LineFn& line)>;
// A Runner that runs the program as a child process (through the run hook)
// and hands over its lines when it has ended.
Runner LocalRunner();

// The result line of a command's machine-readable output.
Result<ActionResult> ParseResult(std::string_view line);

// Carries out one action at a time and turns its output into an ActionResult.
// With Remote the action runs elsewhere (the service); without it, Prepare
// makes the command line and Run runs it. A refusal from Remote is an error
// made as a refusal (Error::Refusal), possibly wrapped.
class Actor {
 public:
  std::string CLI;
  appapi::Exists Exists;
  Runner Run;
  std::function<Result<config::Secrets>()> Secrets;
  std::function<qvl::Status(Deadline, const std::string& kind, const std::string& id, const std::string& arg,
                            const LineFn& line)>
      Remote;
  std::function<ActionResult()> Reveal;
  // The time limit of a kind; unset: the built-in table.
  std::function<std::chrono::milliseconds(std::string_view kind)> LimitFor;

  // Blocking; never fails: every failure is an ActionResult with ok false.
  ActionResult Act(const std::string& kind, const std::string& id, const std::string& arg);
  appapi::Progress Progress() const;

  // The built-in time limit of a kind.
  static std::chrono::milliseconds Limit(std::string_view kind);

 private:
  ActionResult reveal(const std::string& id, const std::string& arg) const;
  std::mutex run_;
  mutable std::mutex mu_;
  std::string kind_;
  bool running_ = false;
  std::vector<Event> events_;
};

// ---- Argument checks ------------------------------------------------------------

Status plainText(std::string_view name, std::string_view text, size_t most);
Status unixPath(std::string_view name, std::string_view path, bool wildcards);
Status CustomBaitPath(std::string_view path);
Status IgnorePattern(std::string_view pattern);
// The response words joined by ","; "%s: no action %q", "%s: %s is there twice".
Result<std::string> actionsFlag(std::string_view label, const std::vector<std::string>& words);

}  // namespace qvl::appapi
