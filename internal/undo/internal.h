// What the files of package undo share with each other and with its tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "undo/undo.h"

namespace qvl::undo::detail {

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  if (Logf) Logf(fmt::format(f, std::forward<A>(args)...));
}

std::string undoDir();
std::string mountDir();

// Whether a file system is mounted at the folder.
bool mountedAt(const std::string& dir);
// Unmounts the folder, waiting up to busyWait while the mount is busy, then
// forcing; removes the folder once nothing is mounted there. The failure is
// the unmount's own ("umount <folder>: target is busy."). The wait counts the
// runs as well as the pauses, and every run has a time limit (at most
// umountTry, and no more than the wait has left), so a umount that hangs
// holds it up no longer than busyWait and one forced try.
qvl::Status unmount(const std::string& dir);
inline std::chrono::milliseconds busyWait{10000};
inline std::chrono::milliseconds umountTry{10000};

// Runs a program (by its macOS path, through the program table) with a time
// limit; the output and error output together. The error reads "<name>
// <args>: <last words>".
struct Ran {
  std::string out;
  std::optional<Error> err;
};
Ran run(std::chrono::milliseconds limit, const std::string& mac_path, const std::vector<std::string>& args);

// Journal.
void note(std::string_view op, const config::UndoCopy& c);
std::map<std::string, config::UndoCopy> journaled();

// State changes, retried up to five times.
qvl::Status updateErr(const std::function<qvl::Status(config::UndoState&)>& change);
void update(const std::function<void(config::UndoState&)>& change);
std::vector<config::UndoCopy> ownCopies();
// Takes every own copy with one of the IDs off the record, except one that is
// held at `now` (a hold that came in since the caller read the copies);
// returns the copies taken off.
std::vector<config::UndoCopy> forget(const std::vector<std::string>& ids, std::optional<Time> now = std::nullopt);
int64_t baseline(const config::UndoState& u, const std::string& volume);
void setBaseline(config::UndoState& u, const std::string& volume, int64_t used);
Copy asCopy(const config::UndoCopy& c);

// The limits of a plan; tests lower them.
struct Caps {
  size_t PerList = 2000;
  int64_t Names = 2000000;
};
inline Caps caps;

// ---- Confined folders ----------------------------------------------------

// A folder through which paths are opened relative to it with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): nothing outside it and no
// link on the way is ever reached.
class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();
  int Fd() const { return fd_; }
  // Opens a relative path under the folder ("." is the folder itself).
  Result<int> Open(std::string_view rel, int flags, mode_t mode = 0) const;
  Result<Dir> OpenDir(std::string_view rel) const;

 private:
  int fd_ = -1;
};
// Opens a folder by its absolute path, refusing a final link.
Result<Dir> OpenDirAt(const std::string& path);

// "dev:ino" in lower-case hexadecimal.
std::string idOf(const struct stat& st);
Result<std::string> openID(int fd);
Result<std::string> checkRoot(const std::string& path, const std::string& sid, bool moved);
Result<Dir> openRoot(const std::string& path, const std::string& id, bool moved, const std::string& sid);

// ---- Plan walk -----------------------------------------------------------

struct Meta {
  std::string Name;
  bool Dir = false, Regular = false;
  int64_t Size = 0;
  Time Mod, Change, Birth;
  std::string Skip;
  uint32_t Attrs = 0;
  std::string ID;
  Time changed() const { return Change.After(Mod) ? Change : Mod; }
  Time born() const { return Birth.IsZero() ? changed() : Birth; }
};
Meta metaOf(std::string name, const struct statx& sx);
Result<std::vector<Meta>> listDir(const std::string& path);
// Lists a folder opened by its handle.
Result<std::vector<Meta>> listFd(int dirfd);
double entropy(std::string_view bytes);

struct Opener {
  Reader* reader = nullptr;
  Copy copy;
};
struct PlanInput {
  std::vector<std::string> Roots;
  std::string SID;
  std::function<bool(const std::string&)> Moved;
  std::function<bool(const std::string&)> Skip;
  PathTest Bait;
  std::set<std::string> BaitIDs;
  std::vector<std::string> BaitPaths;
  Time From, To;
  bool Manual = false;
  std::vector<std::string> Paths;
  std::function<std::optional<Opener>(const std::string& root)> Open;
  std::function<Result<std::vector<Meta>>(const std::string& dir)> List;
  std::function<Result<std::string>(const std::string& path)> Peek;
};
void MakePlan(Plan& plan, PlanInput in);

// Why texts.
inline constexpr std::string_view kWhyDamaged = "changed while it ran, and scrambled";
inline constexpr std::string_view kWhyMissing = "deleted or renamed while it ran";
inline constexpr std::string_view kWhyDiffers = "differs from the copy";
inline constexpr std::string_view kWhyNotThere = "not there now";
inline constexpr std::string_view kWhyUnsure = "changed while it ran, but doesn't look encrypted";
inline constexpr std::string_view kWhyBefore = "changed before it started (your own change, kept)";
inline constexpr std::string_view kWhyAfter = "changed after it was stopped (your own work since, kept)";
inline constexpr std::string_view kWhyGone = "gone, but its folder didn't change while it ran (deleted before, or after)";
inline constexpr std::string_view kWhyNew = "appeared while it ran (an encrypted copy, or its note)";

// ---- Restore -------------------------------------------------------------

struct Free {
  int64_t free = 0, total = 0;
};
Result<Free> diskFree(const std::string& path);
// "stem (label).ext" names: the first free one from `start`.
Result<std::string> freeName(int dirfd, std::string_view name, std::string_view word, int start);
int nfIndex(std::string_view path);
std::string restoreStamp(const Time& t);

}  // namespace qvl::undo::detail
