// Pieces of the watch shared by its files and tests: the raw-byte prefilter,
// the line parser, the child processes and their line reader.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"
#include "eswatch/eswatch.h"

namespace qvl::eswatch::detail {

// ---- Prefilter -------------------------------------------------------------

// The bytes a text has inside a JSON string: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string JSONForm(std::string_view text);

// Appends the needles of one text: its JSON form and, when that holds a "/",
// the same with every "/" written "\/". Empty texts give none.
void AddForms(std::vector<std::string>& needles, std::string_view text);

inline constexpr size_t kAnchorMax = 10;

// Needles grouped by their first bytes (at most kAnchorMax), so that a line
// is searched once per distinct anchor.
struct Matcher {
  struct Group {
    std::string anchor;
    std::vector<std::string> rest;  // what follows the anchor in each needle
  };
  std::vector<Group> groups;
  std::vector<std::string> needles;

  explicit Matcher(std::vector<std::string> needles);
  bool Match(std::string_view line) const;
};

// A program start: "event_type":9 followed by "," or "}".
bool IsExecLine(std::string_view line);

// ---- Parsing ---------------------------------------------------------------

// One member of a line's "event" object that names a known kind, with its
// paths by role.
struct RawEvent {
  std::string kind;
  int64_t fflag = 0;  // "open" only
  std::string path;   // file / source / target / file1
  std::string other;  // rename's destination, link's new name, file2
};

struct ParsedLine {
  std::string time;
  Process proc;
  std::vector<RawEvent> events;
  std::optional<Exec> exec;  // a program start whose "exec" member was read
};

// Parses one logger line; nothing when it isn't a JSON object. Text that is
// not valid UTF-8 is read with the bad bytes replaced, so that an odd name
// elsewhere in the line can't hide the event.
std::optional<ParsedLine> ParseLine(std::string_view line);

// What a path test finds: the watched path, and the second name it was
// reached through ("" when none).
struct Reached {
  std::string file;
  std::string alias;
};
using PathTest = std::function<std::optional<Reached>(std::string_view path)>;
// Called instead of giving an event for a rename or unlink of a second name;
// empty when second names aren't dropped (the store test).
using DropFunc = std::function<void(std::string_view name)>;

// The events of a parsed line (not a program start).
std::vector<Event> ToEvents(const ParsedLine& line, const Time& got, const PathTest& test, const DropFunc& drop);

// The logger's line that tells of lost events; it begins with kLostPrefix.
inline constexpr std::string_view kLostPrefix = "{\"events_lost\":";
struct Lapse {
  Time from, to;
  std::string why;
};
// Nothing when the line is not such a line or its times don't parse.
std::optional<Lapse> ParseLost(std::string_view line);

// ---- Child processes -------------------------------------------------------

// A program running in a process group of its own, standard input from
// /dev/null, standard output through a pipe and standard error through a
// pipe (when kept) or to /dev/null.
struct Child {
  ~Child();
  // Sends the signal to the child's process group; nothing once it has been
  // reaped, so a reused ID is never hit.
  void Signal(int sig);
  // Waits for the child to end and reaps it; the wait status.
  int Wait();

  pid_t pid = -1;
  int out = -1;
  int err = -1;

 private:
  std::mutex mu_;
  bool reaped_ = false;
};

// Fails with the pipe's error, or "fork/exec <path>: <cause>".
Result<std::shared_ptr<Child>> StartChild(const std::vector<std::string>& argv, bool keep_stderr);

// The exit error of a wait status ("exit status 1", "signal: terminated");
// nothing for a clean exit.
std::optional<Error> ExitError(int status);

// What a run of the logger left behind once it ended: the start of its
// standard error and its wait status.
struct LoggerEnd {
  std::string errText;
  int status = 0;
};

// Why the logger ended, as its run's error: ErrNoDiskAccess when it was
// refused; else the first line of its message with the exit error; else the
// exit error or "eslogger exited".
Error WhyEnded(const LoggerEnd& end);

// Cuts a byte stream into lines of at most `max` bytes (the newline
// included). A longer line is dropped whole and reading goes on after it.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max) : max_(max) {}
  void Feed(std::string_view chunk, const std::function<void(std::string_view)>& line);
  // The last line, when it lacks its newline.
  void Finish(const std::function<void(std::string_view)>& line);

 private:
  size_t max_;
  std::string pending_;
  bool skipping_ = false;
};

}  // namespace qvl::eswatch::detail
