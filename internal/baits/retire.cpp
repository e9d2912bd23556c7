/*
 * Takes decoys off the disk and moves their records between the waiting, planted and retired
 * states. Remove is the core: Discard, Retire and, through Discard, PlantWaiting rely on it. It
 * deletes files before folders, because a folder goes only once it holds nothing but empty
 * folders. Deletions run through asOwner, and folders are opened by descriptor without following
 * links. The functions change the caller's State in memory, where Wait stores a refused decoy and
 * PlantWaiting later moves it to Baits or drops it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "baits/owner.h"
#include "baits/plant.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::baits {

using namespace std::chrono_literals;

namespace {

// A file that can't be looked at counts as unchanged, so Remove still tries it; if it is missing,
// removeFile reports success. Otherwise both the size and the modification time, to the
// nanosecond, must match the record.
bool Unchanged(const config::BaitFile& f) {
  struct stat st {};
  if (stat(f.Path.c_str(), &st) != 0) return true;
  return st.st_size == f.Size && Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Equal(f.ModTime);
}

// Looks at the link itself, so a dangling link still counts as present.
bool Gone(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0;
}

// Removes the path itself (a link, never its target), retrying a while.
Status removeFile(const std::string& path) {
  Status last = Ok();
  // Twenty tries with 19 pauses of 150 ms give a busy file about 2.85 seconds before the last
  // error is returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
    const int e1 = errno;
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return Ok();
    const int e2 = errno;
    // When rmdir says ENOTDIR it merely confirms that the path is no folder, so the unlink error
    // is the useful one. For a file with EPERM from unlink and ENOTDIR from rmdir, EPERM is
    // reported.
    last = Fail(Error::Path("remove", path, e2 != ENOTDIR ? e2 : e1));
    if (attempt < 19) Sleep(150ms);
  }
  return last;
}

// Opens a folder without following a link anywhere in its path.
int OpenDirNoLinks(int at, const char* path) {
  // The structure must start zeroed, as openat2 refuses a mode without file creation.
  // RESOLVE_NO_SYMLINKS covers all parts of the path, while O_NOFOLLOW would guard just the last
  // one.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, at, path, &how, sizeof how));
}

std::vector<std::string> Names(int fd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so a duplicate is used and the caller's
  // stays open. Both share one read position: listing the same descriptor a second time would find
  // nothing.
  const int dup_fd = dup(fd);
  if (dup_fd < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(dup_fd), closedir);
  if (!d) {
    close(dup_fd);
    return names;
  }
  while (const dirent* e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

// Removes the subfolders of the open folder that hold nothing but folders;
// true when every entry went. Works on descriptors and never follows a link,
// so a folder swapped for a link meanwhile leads nowhere.
bool EmptyTreeAt(int fd) {
  // One obstacle doesn't stop the loop. With an empty folder x, a file y and an empty folder z,
  // both folders go and the result is false because of y.
  bool all = true;
  for (const std::string& name : Names(fd)) {
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      all = false;
      continue;
    }
    // The entry may have been swapped since fstatat looked at it; O_NOFOLLOW makes the open fail
    // if it is a link now.
    const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      all = false;
      continue;
    }
    const bool empty = EmptyTreeAt(sub);
    close(sub);
    // The kernel refuses to remove a folder that is not empty, so a file added since the listing
    // is not lost.
    if (!empty || unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) all = false;
  }
  return all;
}

bool removeEmptyTree(const std::string& folder) {
  const std::string clean = paths::Lexical(folder);
  const std::string parent(DirName(clean)), base(BaseName(clean));
  // The parent is held open and the folder is reached by its bare name from there, so a later swap
  // higher up in the path can't redirect the removal.
  const int pfd = OpenDirNoLinks(AT_FDCWD, parent.c_str());
  if (pfd < 0) return false;
  bool ok = false;
  struct stat st {};
  if (fstatat(pfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    const int fd = openat(pfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      const bool empty = EmptyTreeAt(fd);
      close(fd);
      // False may still mean progress: empty subfolders can be gone even though the folder itself
      // stays.
      ok = empty && unlinkat(pfd, base.c_str(), AT_REMOVEDIR) == 0;
    }
  }
  close(pfd);
  return ok;
}

// Every entry under the folder that is not a folder is one of the decoy's own
// created files.
bool onlyPendingDeletes(const std::string& folder, const config::BaitState& record) {
  // Files with Created false are left out, so an adopted or changed file counts as foreign and
  // ends the waiting in RemoveFolders.
  std::set<std::string> own;
  for (const auto& f : record.Files)
    if (f.Created) own.insert(paths::Clean(f.Path));
  const int root = OpenDirNoLinks(AT_FDCWD, paths::Lexical(folder).c_str());
  if (root < 0) return false;
  std::function<bool(int, const std::string&)> walk = [&](int fd, const std::string& dir) {
    for (const std::string& name : Names(fd)) {
      const std::string p = JoinPath(dir, name);
      struct stat st {};
      // An entry that vanished since the listing is no obstacle, so it is skipped.
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return false;
        const bool ok = walk(sub, p);
        close(sub);
        if (!ok) return false;
      } else if (!own.count(paths::Clean(p))) {
        return false;
      }
    }
    return true;
  };
  const bool ok = walk(root, paths::Lexical(folder));
  close(root);
  return ok;
}

// The folder part of removing a decoy, each folder as the account that
// controls it.
void RemoveFolders(const config::BaitState& record) {
  // Folders recorded later can lie inside earlier ones, so the list is walked backwards:
  // App/locked goes before App.
  for (auto it = record.CreatedDirs.rbegin(); it != record.CreatedDirs.rend(); ++it) {
    const std::string& dir = *it;
    (void)asOwner(dir, [&] {
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (removeEmptyTree(dir)) return;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) return;
        // Waiting helps only while the decoy's own files are still disappearing. Anything else in
        // the folder will stay, so the folder is left at once; otherwise there are up to five
        // tries, 150 ms apart.
        if (!onlyPendingDeletes(dir, record)) return;
        Sleep(150ms);
      }
    });
  }
}

}  // namespace

Status Remove(config::BaitState& record, const config::UserInfo& /*person*/) {
  if (!record.Files.empty()) {
    std::optional<Error> first;
    // The account is chosen from the first file and used for all of them. If the switch fails,
    // neither files nor folders are touched.
    Status sw = asOwner(record.Files.front().Path, [&] {
      for (const config::BaitFile& f : record.Files) {
        if (!f.Created || !Unchanged(f)) continue;
        Status r = removeFile(f.Path);
        if (!r) {
          if (!first && !IsNotExist(r.error())) first = r.error();
          continue;
        }
        // Waits up to a second, 20 times 50 ms, for the name to disappear, since the folder can't
        // go before it.
        for (int look = 0; look < 20 && !Gone(f.Path); ++look) Sleep(50ms);
      }
    });
    if (!sw) return sw;
    // After a failure the record keeps what is still on disk, including changed files that were
    // skipped, and its folder list. Calling Remove again with that record continues from there.
    if (first) {
      std::vector<config::BaitFile> still;
      for (auto& f : record.Files)
        if (!Gone(f.Path)) still.push_back(std::move(f));
      record.Files = std::move(still);
      return Fail(*first);
    }
  }
  RemoveFolders(record);
  return Ok();
}

void RemoveCreatedDirs(std::vector<std::string> folders, const config::UserInfo& /*person*/) {
  // A path inside a folder is longer than the folder's own path, so sorting by length puts
  // children before parents.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dir : folders)
    (void)asOwner(dir, [&] {
      const std::string clean = paths::Lexical(dir);
      const int pfd = OpenDirNoLinks(AT_FDCWD, std::string(DirName(clean)).c_str());
      if (pfd < 0) return;
      // Removes an empty folder and nothing else: with AT_REMOVEDIR the call fails on files, links
      // and filled folders, which then simply stay.
      unlinkat(pfd, std::string(BaseName(clean)).c_str(), AT_REMOVEDIR);
      close(pfd);
    });
}

bool Discard(config::BaitState* record, const config::UserInfo& person) {
  if (!record) return true;
  // Remove deals with the folders as well. The direct call below is for a record that got as far
  // as making folders but no file.
  if (!record->Files.empty()) return static_cast<bool>(Remove(*record, person));
  RemoveCreatedDirs(record->CreatedDirs, person);
  return true;
}

namespace {
// RecentlyRetired recognizes dependent retirements by this prefix in the stored note, so notes
// saved with another wording would be counted as separate ones.
constexpr std::string_view kHostRetired = "its host decoy was retired: ";

void MarkRetired(config::BaitState& b, std::string note, const Time& now) {
  b.Status = "retired";
  b.StatusNote = std::move(note);
  b.RetiredAt = now;
}
}  // namespace

std::vector<std::string> Retire(config::State& state, const std::string& id, const std::string& note,
                                const config::UserInfo& person) {
  auto self = state.Baits.find(id);
  // An unknown or already retired ID changes nothing, so the first note and retirement time are
  // kept.
  if (self == state.Baits.end() || self->second.Status == "retired") return {};
  std::vector<std::string> out;
  const Time now = Now();
  const std::optional<Spec> spec = ByID(id);
  if (spec && spec->Root) {
    const std::string root = spec->Root(person);
    for (auto& [other_id, b] : state.Baits) {
      if (other_id == id || b.Status == "retired" || b.Files.empty()) continue;
      // The first file's place stands for the whole decoy. The loop changes records but erases
      // none, so the iterator self stays valid.
      if (!paths::Under(b.Files.front().Path, root)) continue;
      (void)Remove(b, person);
      MarkRetired(b, std::string(kHostRetired) + note, now);
      out.push_back(other_id);
    }
  }
  (void)Remove(self->second, person);
  // The status changes even if the removal failed; files that could not be deleted remain listed
  // in the retired record.
  MarkRetired(self->second, note, now);
  out.push_back(id);
  return out;
}

// Decoys that went with their host are not counted, so a host with three decoys inside adds 1 and
// not 4. A retirement exactly as old as the window is already outside it.
int RecentlyRetired(const config::State& state, std::chrono::nanoseconds window) {
  const Time now = Now();
  int n = 0;
  for (const auto& [id, b] : state.Baits)
    if (b.Status == "retired" && !b.RetiredAt.IsZero() && now.Sub(b.RetiredAt) < window &&
        !b.StatusNote.starts_with(kHostRetired))
      ++n;
  return n;
}

std::string Replantable(const config::BaitState* record) {
  if (!record) return "it isn't planted";
  if (record->Status == "retired") return "the real app is installed where it was, so it isn't a bait any more";
  if (record->Files.empty()) return "it has no files QVL made";
  for (const auto& f : record->Files) {
    if (!f.Created) return f.Path + " is a file of yours (you made it a bait): QVL never writes over it";
    struct stat st {};
    if (lstat(f.Path.c_str(), &st) != 0) {
      // A missing file is no hindrance, since there is nothing to overwrite. With other errors the
      // file's state is unknown, so the answer is a refusal.
      if (errno == ENOENT) continue;
      return fmt::format("QVL can't look at {} ({})", f.Path, Error::Errno(errno).Text());
    }
    // lstat was used above, so a link put in the file's place fails the first test even if its
    // target matches.
    if (!S_ISREG(st.st_mode) || st.st_size != f.Size ||
        !Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Equal(f.ModTime))
      return f.Path + " changed after QVL made it (something else may use it now): QVL leaves it as it is";
  }
  return "";
}

std::map<std::string, std::string> Index(const config::State& state) {
  std::map<std::string, std::string> out;
  for (const auto& [id, b] : state.Baits) {
    if (b.Status == "retired") continue;
    for (const auto& f : b.Files)
      if (f.Audit) out[paths::Lexical(f.Path)] = id;  // case kept: names are case-sensitive here
  }
  return out;
}

void Wait(config::State& state, const Error& refusal, const Time& now, const Spec& spec,
          const config::UserInfo& person) {
  auto it = state.Waiting.find(spec.ID);
  config::WaitingBait w;
  // For the same owner Since survives, so after refusals on day 1 and day 3 it still says day 1
  // while Tried says day 3. A different owner starts afresh.
  if (it != state.Waiting.end() && it->second.Owner == person.SID) {
    w = it->second;
  } else {
    w.Since = now;
  }
  w.Name = spec.Name;
  w.Owner = person.SID;
  w.Tried = now;
  w.Why = refusal.Text();
  state.Waiting[spec.ID] = std::move(w);
}

std::pair<std::vector<std::string>, std::vector<std::string>> PlantWaiting(config::State& state,
                                                                           const config::Config& settings,
                                                                           const Gen& gen, const Time& now) {
  const config::UserInfo& person = settings.User;
  std::vector<std::string> planted, failed;
  // Clears out entries that are no longer chosen, already have a record or belong to another
  // person. erase returns the next entry, so the iterator advances in just one of the branches.
  for (auto it = state.Waiting.begin(); it != state.Waiting.end();) {
    const bool chosen = std::any_of(settings.Baits.begin(), settings.Baits.end(),
                                    [&](const config::BaitConfig& b) { return b.ID == it->first; });
    if (!chosen || state.Baits.count(it->first) || it->second.Owner != person.SID)
      it = state.Waiting.erase(it);
    else
      ++it;
  }
  for (const config::BaitConfig& chosen : settings.Baits) {
    auto w = state.Waiting.find(chosen.ID);
    if (w == state.Waiting.end()) continue;
    const std::optional<Spec> spec = SpecFor(chosen.ID, chosen.Path);
    // A decoy whose real app is now installed, or whose kind can't be resolved, is dropped quietly
    // and is not reported as a failure.
    if (!spec || !InstalledMarker(*spec, person).empty()) {
      state.Waiting.erase(w);
      continue;
    }
    auto [record, err] = Create(*spec, person, gen);
    if (err) {
      state.Baits[chosen.ID] = std::move(record);
      state.Waiting.erase(w);
      planted.push_back(spec->Name);
      continue;
    }
    // Another EPERM keeps the decoy waiting with a new reason, provided the half-planted files
    // could be cleared away. If not, it is handled as a failure below.
    if (ErrnoOf(err.error()) == EPERM && Discard(&record, person)) {
      w->second.Tried = now;
      w->second.Why = err.error().Text();
      continue;
    }
    state.Waiting.erase(w);
    // Files left on disk need a record, or later removals would not know of them. Without any, the
    // error text is all that remains.
    if (!record.Files.empty()) {
      record.Status = "error";
      record.StatusNote = err.error().Text();
      state.Baits[chosen.ID] = std::move(record);
    }
    failed.push_back(err.error().Text());
  }
  return {planted, failed};
}

std::vector<std::string> WaitingNames(const config::State* state) {
  std::vector<std::string> names;
  if (!state) return names;
  for (const auto& [id, w] : state->Waiting) names.push_back(w.Name);
  // The map is ordered by ID, so the names need their own sorting.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qvl::baits
