// The Discord desktop app's startup file: stealers that take Discord logins
// rewrite the small file its core module starts from, so that Discord itself
// keeps sending the login to the attacker after the stealer is gone. This
// package finds that file for a person, judges what it holds, puts Discord's
// own content back as the file's owner (keeping the changed file as
// evidence), words what it found, and watches the files over time.
//
// Example (the service, for one person):
//   clientfix::IO io = ...;  // the person's file operations, run as that person
//   clientfix::Person p{.Files = clientfix::Find("darwin", nullptr, user), .IO = io};
//   clientfix::Checkup c = watch.Health({p});
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"

namespace qvl::autopsy {
struct Autopsy;
}

namespace qvl::clientfix {

// ---- Finding and judging ----------------------------------------------------

// One folder entry: its name, whether it is a folder (a link to one is not)
// and its file-type bits (the S_IFMT part of its mode, 0 when unknown).
struct DirEntry {
  std::string Name;
  bool Dir = false;
  mode_t Type = 0;
};
// Lists a folder; entries in ascending name order.
using ReadDir = std::function<Result<std::vector<DirEntry>>(const std::string& path)>;

// The ordinary listing: refuses a path with a link anywhere in it, so that a
// search never wanders out of the folder it was given.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// One startup file found.
struct File {
  std::string Client;             // "Discord", "Discord PTB", "Discord Canary", "Discord Development"
  std::string Path;               // ends in index.js
  std::string Modules;            // the version's modules folder
  std::vector<std::string> Mods;  // the person's known mod files
};

// What a startup file holds.
struct Judgement {
  std::string Found;               // "stock", "mod", "loader", "injected" or "empty"
  std::string Mod;                 // "BetterDiscord" for kind "mod"
  std::vector<std::string> Loads;  // paths it requires, for "loader" and "mod"
  std::vector<std::string> Links;  // foreign web addresses, for "injected" (at most 5)
};

// Discord's own content of the file (40 bytes).
inline constexpr std::string_view kStock = "module.exports = require('./core.asar');";
// The content judged at the most.
inline constexpr int64_t kReadLimit = 4 << 20;

// Every startup file of the person's Discord clients; never fails (folders
// that cannot be listed yield nothing). `list` may be empty: ListDir.
std::vector<File> Find(std::string_view goos, const ReadDir& list, const config::UserInfo& person);
// Variant name → its data folder; empty when the home folder is.
std::map<std::string, std::string> Roots(std::string_view goos, const config::UserInfo& person);
// The person's known mod files.
std::vector<std::string> ModFiles(std::string_view goos, const config::UserInfo& person);
Judgement JudgeFor(std::string_view data, const std::vector<std::string>& mods);
// SHA-256 as 64 lower-case hex digits.
std::string Sum(std::string_view data);

// ---- Reading, putting back, the words ---------------------------------------

// A file larger than the limit handed to IO::Read.
inline const Error ErrTooBig = Error::Sentinel("bigger than QVL reads", ErrKind::Refusal);

// The file operations of one person. Everything that reads or writes a
// startup file's content goes through these, which the service runs with the
// person's own identity; only the evidence copy is written by this package.
struct IO {
  std::string GOOS = "darwin";
  ReadDir List;  // not used by this package's checks
  // Reads the file; ErrTooBig past the limit.
  std::function<Result<std::string>(const std::string& path, int64_t limit)> Read;
  // Replaces the file's content; refuses anything but an ordinary file.
  std::function<Status(const std::string& path, std::string_view bytes)> Rewrite;
  // The file's last change; none when unknown. May be empty.
  std::function<std::optional<Time>(const std::string& path)> Changed;
  // The file's SHA-256 in hex. May be empty.
  std::function<Result<std::string>(const std::string& path)> Hash;
  // A read error means the file was given away or made a link. May be empty.
  std::function<bool(const Error&)> Blocked;
  // Words for the person about a read error. May be empty.
  std::function<std::string(const Error&)> Why;
  std::string Evidence;  // where copies are kept; empty: none are kept
  std::function<Time()> Now;  // may be empty: the clock

  Time now() const;
  std::string why(const Error& err) const;
};

// The file operations of a person as the service binds them: reading,
// rewriting, hashing and listing run with the person's own identity on a
// thread of their own and refuse links; the change time is looked up
// without switching. Copies go to `evidence`.
IO OwnerIO(const config::UserInfo& person, std::string evidence);

struct Person {
  std::vector<File> Files;
  clientfix::IO IO;
};

// One file as read and judged.
struct Reading {
  std::string Client, Path, Modules;
  std::vector<std::string> Mods;
  std::string Found, Mod;
  std::vector<std::string> Loads, Links;
  std::optional<std::string> Data;  // none when the read failed or the file was too big
  Time Changed;                     // zero when unknown
  std::string Hash;                 // only for a file over the limit
  std::optional<Error> Err;         // the read error (not for size)
};

Reading Look(const File& f, const IO& io);
// The record of a reading (outcome fields empty), stamped `at`.
alerts::ClientFix Fix(const Reading& r, Time at);
// Keeps an evidence copy, writes Discord's own content back as the owner and
// checks it stayed.
alerts::ClientFix Restore(const Reading& r, const IO& io);
// One sentence about a record.
std::string Line(const alerts::ClientFix& f);
// The steps for the person: none, one or two sentences.
std::vector<std::string> Steps(const std::vector<alerts::ClientFix>& fixes);
// Adds the records to a caught program's findings (nothing for none).
void Apply(autopsy::Autopsy* a, const std::vector<alerts::ClientFix>& fixes);

// Discord's web site, from which the person installs it again.
inline constexpr std::string_view kDiscordSite = "discord.com";

// ---- The watch ---------------------------------------------------------------

// What one periodic check saw.
struct Checkup {
  int Checked = 0, Injected = 0, Loaders = 0, Unreadable = 0;
  std::vector<alerts::ClientFix> Fixed;          // put back now, or a failed put-back not told before
  std::vector<alerts::ClientFix> NewLoaders;     // loaders not told before (per content)
  std::vector<alerts::ClientFix> NewUnreadable;  // unreadable, not told since last readable
};

// What a check right after a catch found.
struct CatchFindings {
  std::vector<alerts::ClientFix> Catch;  // changed by this catch
  std::vector<alerts::ClientFix> Other;  // injected files it did not change, not told before
};

// Checks everyone's startup files over time and after catches, putting
// injected files back and telling each finding once. Health and AfterCatch
// take turns; everything they remember lives here, in memory only.
class Watch {
 public:
  struct Hooks {
    std::function<bool(const std::string& path)> Busy;  // the system itself just wrote it
    std::function<Time()> Now;                          // empty: the clock
    std::function<void(std::string_view line)> Logf;    // empty: no log
  };
  Watch() = default;
  explicit Watch(Hooks h) : hooks_(std::move(h)) {}

  Checkup Health(const std::vector<Person>& people);
  CatchFindings AfterCatch(const std::vector<Person>& people, Time since, const std::vector<uint32_t>& pids);

 private:
  friend class WatchTestPeer;
  Time now() const;
  void logf(const std::string& line) const;
  bool busy(const std::string& path) const;
  void fresh();
  // Restore with a limit of three failed tries per path and content.
  std::pair<alerts::ClientFix, bool> restore(const Reading& r, const IO& io);
  // The once-only telling of an injected file: whether to report it.
  bool tellInjected(const alerts::ClientFix& rec);

  Hooks hooks_;
  std::mutex mu_;
  std::map<std::string, bool> said_;
  std::map<std::string, int> unreadable_;
  std::map<std::string, int> tries_;
};

}  // namespace qvl::clientfix
