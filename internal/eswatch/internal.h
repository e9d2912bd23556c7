// Pieces of the watch shared by its files and tests: the raw-byte prefilter,
// the line parser, the child processes and their line reader.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// What one pass of the prefilter found in a line.
struct Hits {
  bool exec = false;   // a program start: "event_type":9 followed by "," or "}"
  bool bait = false;   // a decoy needle
  bool store = false;  // a store needle
  // Where the values of the line's "path" keys begin (just after the opening
  // quote), for the second-name look-up; `manyPaths` when there were more than
  // fit.
  static constexpr size_t kMaxPaths = 16;
  std::array<size_t, kMaxPaths> paths{};
  size_t pathCount = 0;
  bool manyPaths = false;
};

// The per-line prefilter: the program-start marks, the decoy needles, the
// store needles and the "path" key in one multi-pattern database, searched in
// one pass over the line's bytes. Built once per change of the needles and
// shared, read-only, by the lines handled with it. Second names are not part
// of it: they are looked up at the "path" values the pass reports, so adding
// one needs no rebuild.
class Prefilter {
 public:
  Prefilter(std::vector<std::string> baitNeedles, std::vector<std::string> storeNeedles);
  ~Prefilter();
  Prefilter(const Prefilter&) = delete;
  Prefilter& operator=(const Prefilter&) = delete;

  Hits Scan(std::string_view line) const;
  const std::vector<std::string>& StoreNeedles() const { return store_; }

  // The needles of one kind that end in the same bytes.
  struct Group {
    bool store = false;
    std::string tail;  // the last kTailMax bytes (all of a shorter needle)
    std::vector<std::string> needles;
  };
  static constexpr size_t kTailMax = 32;
  // Why the database could not be built ("" when it was). Without one every
  // line passes as a decoy line: the exact tests after parsing still decide,
  // only more slowly.
  const std::string& Broken() const { return broken_; }

 private:
  std::vector<std::string> bait_, store_;
  std::vector<Group> groups_;  // pattern kFirstNeedle + i is groups_[i].tail
  void* db_ = nullptr;       // hs_database_t
  void* scratch_ = nullptr;  // hs_scratch_t, the prototype each thread clones
  std::string broken_;
  uint64_t gen_ = 0;  // tells the thread-local scratch which database it was grown for
};

// A program start: "event_type":9 followed by "," or "}".
bool IsExecLine(std::string_view line);

// The JSON string that begins at `from` (just after its opening quote):
// its raw bytes up to the closing quote, or nothing when the line ends first.
std::optional<std::string_view> RawString(std::string_view line, size_t from);
// The text of a JSON string's raw bytes (escapes undone); nothing when an
// escape is malformed.
std::optional<std::string> Unescape(std::string_view raw);

// A fixed set of names (the second names of decoy files), made to be asked
// about every "path" value of every line: a value whose length no name has is
// turned away before any hashing. Immutable, so the line handler reads it
// without a lock; the watch makes a new one when the names change.
class NameSet {
 public:
  NameSet() = default;
  explicit NameSet(const std::vector<std::string>& names);
  bool empty() const { return names_.empty(); }
  // Whether a name could have `size` bytes.
  bool MayHave(size_t size) const { return size >= lengths_.size() || lengths_[size]; }
  bool contains(std::string_view name) const { return MayHave(name.size()) && names_.contains(name); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<bool> lengths_;  // lengths_[n]: a name has n bytes; longer ones are always looked up
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

// Whether one of the "path" values the pass found is one of `known` (a second
// name), the value's escapes undone. True when the line had more values than
// the pass kept: the exact tests after parsing decide then.
bool PathKnown(std::string_view line, const Hits& hits, const NameSet& known);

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

// A line the logger writes to its error output while it runs, for the log.
inline constexpr std::string_view kNotePrefix = "eslogger: note: ";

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
