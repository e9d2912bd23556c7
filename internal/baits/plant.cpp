/*
 * Writes decoy files, dates them into the past and keeps a record against which later changes show
 * up. Create plants the files of a spec, Check compares recorded size and modification time with
 * the disk, Repair acts on the problems it is given, and Blend touches up files that still match
 * their record. Files have to be dated before their folders, since folder times are derived from
 * the contents. After a decoy is written or dated its record must be refreshed, or Check would
 * take the program's own work for a change.
 */
#include "baits/plant.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "baits/content.h"
#include "baits/internal.h"
#include "baits/owner.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces

using namespace std::chrono_literals;

const std::vector<std::string>& legacyMarkers() {
  static const std::vector<std::string> markers;
  return markers;
}

bool hasLegacyMarker(std::string_view content) {
  for (const auto& m : legacyMarkers())
    if (!m.empty() && content.find(m) != std::string_view::npos) return true;
  return false;
}

// ---- Times and modes --------------------------------------------------------

namespace {

// Nanoseconds are kept because Blend and Check compare this value with the recorded time for
// equality.
Time FromTs(int64_t sec, int64_t nsec) { return Time::Unix(sec, nsec).Local(); }

timespec ToTs(const Time& t) { return timespec{static_cast<time_t>(t.UnixSec()), t.Nanos()}; }

// One hidden component anywhere is enough: /home/a/.ssh/id counts as a dot path although the file
// name has no dot. "." and ".." don't count.
bool IsDotPath(const std::string& path) {
  for (const std::string& part : Split(paths::Lexical(path), "/"))
    if (!part.empty() && part.front() == '.' && part != "." && part != "..") return true;
  return false;
}

// A file's size and modification time, following links.
bool SizeAndTime(const std::string& path, int64_t& size, Time& mod) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  size = st.st_size;
  mod = FromTs(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

// If the file can't be read, the record keeps its previous size and time.
void ReadBack(config::BaitFile& f) {
  int64_t size = 0;
  Time mod;
  if (SizeAndTime(f.Path, size, mod)) {
    f.Size = size;
    f.ModTime = mod;
  }
}

std::chrono::nanoseconds Ns(int64_t n) { return std::chrono::nanoseconds(n); }

}  // namespace

namespace detail {
Times getTimes(const std::string& path) {
  struct statx sx {};
  // Links are not followed, matching setTimes: both work on the entry itself.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return {};
  Times t;
  t.modified = FromTs(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // The mask tells whether the file system supplied a birth time. Without one the modification
  // time stands in, so birth is filled in whenever found is true.
  t.birth = (sx.stx_mask & STATX_BTIME) ? FromTs(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : t.modified;
  t.found = true;
  return t;
}

// utimensat can set access and modification times but not a birth time, so birth is only a wish
// that some file systems honour through the first write.
void setTimes(const std::string& path, const Time& birth, const Time& access, const Time& modified) {
  if (!birth.IsZero() && birth.Before(modified)) {
    // Where the file system moves a birth time back to an earlier
    // modification time, this first write does it.
    const timespec first[2] = {ToTs(access), ToTs(birth)};
    utimensat(AT_FDCWD, path.c_str(), first, AT_SYMLINK_NOFOLLOW);
  }
  // Must come last, as it replaces the early modification time left by the first write.
  const timespec ts[2] = {ToTs(access), ToTs(modified)};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Changes permission bits only, not the owner. Under a dot path folders get 0700 and files 0600;
// elsewhere it is 0755 and 0644.
void ownedBy(const std::string& path) {
  struct stat st {};
  // fchmodat with no flags follows links, so a link is skipped here to keep its target's mode
  // unchanged.
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  const bool dot = IsDotPath(path);
  const mode_t want = S_ISDIR(st.st_mode) ? (dot ? 0700 : 0755) : (dot ? 0600 : 0644);
  // Changing the mode doesn't move the modification time, so this can run after dating without
  // making the record stale.
  if ((st.st_mode & 07777) != want) fchmodat(AT_FDCWD, path.c_str(), want, 0);
}

// Picks times in the order birth, modification, access, now. Birth lies between 30 and just under
// 430 days back, with random seconds and nanoseconds so that it doesn't fall on a round moment.
void ageFile(const std::string& path) {
  const Time now = Now();
  const Time birth = now.Add(-(std::chrono::hours(24) * (30 + rint(400))) - std::chrono::seconds(rint(86400)) -
                             Ns(rint(1000000000)));
  const int64_t h = std::chrono::duration_cast<std::chrono::hours>(now.Sub(birth)).count();
  // At most three quarters of the age is used up. For a file 720 hours old the offset is 0 to 540
  // hours, leaving about 180 hours before now.
  const Time mod = birth.Add(std::chrono::hours(rint(3 * h / 4 + 1)) + Ns(rint(1000000000)));
  const int64_t h2 = std::chrono::duration_cast<std::chrono::hours>(now.Sub(mod)).count();
  // At most half of the remaining time is used, so the access time can't lie in the future.
  const Time access = mod.Add(std::chrono::hours(rint(h2 / 2 + 1)) + Ns(rint(1000000000)));
  setTimes(path, birth, access, mod);
}
}  // namespace detail

namespace {
// Sorting makes the order independent of what readdir yields. The ok flag separates an unreadable
// folder from an empty one, as both give an empty list.
std::vector<std::string> SortedEntries(const std::string& folder, bool& ok) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(folder.c_str()), closedir);
  ok = d != nullptr;
  if (!d) return names;
  while (const dirent* e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

namespace detail {
// Works from the innermost folders outwards and returns the birth time chosen for this folder, or
// a zero time when there was nothing to date. The parent uses that returned value, so the result
// doesn't depend on whether the file system could store it.
Time ageTree(const std::string& folder) {
  if (!bfs{}.plainDir(folder)) return Time();
  bool ok = false;
  const std::vector<std::string> names = SortedEntries(folder, ok);
  if (!ok) return Time();
  Time earliest, latest;
  auto consider = [&](const Time& birth, const Time& late) {
    if (!birth.IsZero() && (earliest.IsZero() || birth.Before(earliest))) earliest = birth;
    if (latest.IsZero() || late.After(latest)) latest = late;
  };
  for (const std::string& name : names) {
    const std::string p = JoinPath(folder, name);
    if (bfs{}.plainDir(p)) {
      const Time b = ageTree(p);
      if (!b.IsZero()) consider(b, b);
      continue;
    }
    const Times t = getTimes(p);
    if (!t.found) continue;
    // A birth time can't be moved back here, so a file dated into the past
    // still carries the day it was made; its modification time is then the
    // earliest moment it is known to have existed.
    consider(t.birth.Before(t.modified) ? t.birth : t.modified, t.modified);
  }
  // A folder without datable contents keeps its times and mode, and the zero time makes the parent
  // leave it out.
  if (earliest.IsZero()) return Time();
  // The folder has to predate its oldest entry: by 1 to 43200 minutes, which is up to 30 days,
  // plus a fraction of a second.
  const Time birth = earliest.Add(-std::chrono::minutes(rint(43200) + 1) - Ns(rint(1000000000)));
  const Time access = latest.Add(Ns(rint(1000000000)));
  // Less than a second after the newest entry, because a folder's modification time moves when an
  // entry is added.
  const Time mod = latest.Add(Ns(rint(1000000000)));
  setTimes(folder, birth, access, mod);
  ownedBy(folder);
  return birth;
}

// Rebuilds the list of folders from the recorded tops and file paths. With top /h/a and a created
// file /h/a/b/c/f it gives /h/a, /h/a/b and /h/a/b/c, each once even if several files share them.
std::vector<std::string> madeDirs(const config::BaitState& record) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& d) {
    if (seen.insert(paths::Clean(d)).second) out.push_back(d);
  };
  for (const std::string& top : record.CreatedDirs) {
    add(top);
    for (const auto& f : record.Files) {
      // Files that don't count as created say nothing about who made the folders above them, so
      // their paths add none.
      if (!f.Created) continue;
      const std::string dir(DirName(f.Path));
      if (!paths::Under(dir, top)) continue;
      // The folders strictly inside top on the way to the file, outermost first.
      std::vector<std::string> chain;
      for (std::string d = dir; paths::Under(d, top); d = std::string(DirName(d))) chain.push_back(d);
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) add(*it);
    }
  }
  return out;
}
}  // namespace detail

// ---- Planting ---------------------------------------------------------------

Status SetTripwire(const std::string& path) {
  // lstat looks at the entry itself, so a link to an ordinary file is refused just like a folder.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(Error::Path("lstat", path, errno));
  if (S_ISREG(st.st_mode)) return Ok();
  return Fail(Error::Refusal(fmt::format("{} isn't an ordinary file", path)));
}

namespace {

config::BaitState StartRecord(const Spec& spec, const config::UserInfo& person, const Time& now) {
  config::BaitState r;
  r.ID = spec.ID;
  r.Name = spec.Name;
  r.Kind = spec.Kind;
  r.Status = "ok";
  r.CreatedAt = now;
  r.Owner = person.SID;
  return r;
}

// Fills r as it goes, so after an early return it still lists the folders made and the files
// finished up to then.
Status PlantFiles(config::BaitState& r, const std::vector<FileSpec>& files, const Spec& spec,
                  const config::UserInfo& person, const Gen& gen) {
  const bfs fs{person.SID};
  for (const FileSpec& f : files) {
    auto [top, made] = fs.mkdirAll(std::string(DirName(f.Path)));
    // Recorded before the result is checked, so a folder made by a call that failed further down
    // is still known.
    if (!top.empty() && std::find(r.CreatedDirs.begin(), r.CreatedDirs.end(), top) == r.CreatedDirs.end())
      r.CreatedDirs.push_back(top);
    if (!made) return made;
    auto there = fs.exists(f.Path);
    if (!there) return Fail(there.error());
    config::BaitFile bf;
    bf.Path = f.Path;
    bf.Audit = f.Audit;
    if (*there && !spec.Adopt)
      return Fail(Error::Refusal(
          fmt::format("{} is already there and isn't QVL's: left as it is, and {} wasn't planted", f.Path, spec.Name)));
    if (*there) {
      // An existing file is neither rewritten nor dated here. Its text is kept only if the spec
      // asks for text and the read returned contents.
      auto read = fs.readOwn(f.Path, 65536);
      if (!read) return Fail(read.error());
      if (f.Text && read->content) bf.Text = *read->content;
      bf.Created = read->content && hasLegacyMarker(*read->content);
    } else {
      const std::string content = f.Gen ? f.Gen(gen) : std::string();
      if (auto w = fs.writeNew(f.Path, content); !w) return w;
      bf.Created = true;
      if (f.Text) bf.Text = content;
      // Dating has to follow the write, which sets the modification time to now, and precede
      // ReadBack, which records the dated value.
      ageFile(f.Path);
      ownedBy(f.Path);
    }
    if (f.Audit)
      if (auto t = SetTripwire(f.Path); !t) return Fail(Wrap(t.error(), "audit rule on " + f.Path));
    ReadBack(bf);
    r.Files.push_back(std::move(bf));
  }
  // Runs after the last file is in place, since each new entry would move the folder's
  // modification time again.
  for (const std::string& d : r.CreatedDirs) ageTree(d);
  return Ok();
}

}  // namespace

std::pair<config::BaitState, Status> Create(const Spec& spec, const config::UserInfo& person, const Gen& gen) {
  const Time now = Now();
  const std::vector<FileSpec> files = spec.Files ? spec.Files(person) : std::vector<FileSpec>{};
  config::BaitState r = StartRecord(spec, person, now);
  if (files.empty()) return {r, Ok()};
  Status inner = Ok();
  // Two results are kept apart: s comes from asPerson itself, inner from the planting. If s fails,
  // a fresh record with status "error" is returned; if only inner fails, the record comes back as
  // far as it got, along with the error.
  Status s = asPerson(files.front().Path, [&] { inner = PlantFiles(r, files, spec, person, gen); }, person);
  if (!s) {
    config::BaitState failed = StartRecord(spec, person, now);
    failed.Status = "error";
    return {failed, s};
  }
  return {r, inner};
}

namespace {

std::map<std::string, FileSpec> SpecsByPath(const Spec& spec, const config::UserInfo& person) {
  std::map<std::string, FileSpec> out;
  if (!spec.Files) return out;
  // Keys are cleaned so that differently spelled paths meet; lookups must clean theirs too. If two
  // specs share a path, the later one wins.
  for (FileSpec& f : spec.Files(person)) out[paths::Clean(f.Path)] = std::move(f);
  return out;
}

// Something under the folder was born before it.
bool HoldsOlder(const std::string& folder, const Time& folder_birth) {
  bool older = false;
  // A std::function, because the lambda has to call itself by name. Once older is set, each level
  // stops at its next entry.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    bool ok = false;
    for (const std::string& name : SortedEntries(dir, ok)) {
      if (older) return;
      const std::string p = JoinPath(dir, name);
      const Times t = getTimes(p);
      if (t.found && t.birth.Before(folder_birth)) older = true;
      if (bfs{}.plainDir(p)) walk(p);
    }
  };
  walk(folder);
  return older;
}

}  // namespace

// The result is true only if a file's recorded size or time was updated; new modes and folder
// times alone don't count.
bool Blend(config::BaitState& record, const Gen& gen, const Spec& spec, const config::UserInfo& person) {
  if (record.Files.empty()) return false;
  bool changed = false;
  Status s = asPerson(
      record.Files.front().Path,
      [&] {
        const auto specs = SpecsByPath(spec, person);
        for (config::BaitFile& f : record.Files) {
          if (!f.Created) continue;
          struct stat st {};
          if (lstat(f.Path.c_str(), &st) != 0) continue;
          ownedBy(f.Path);
          // Both size and modification time must still match the record. Anything else means that
          // someone has changed the file, and its contents and times are left alone.
          const bool unchanged = st.st_size == f.Size && FromTs(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Equal(f.ModTime);
          if (!unchanged) continue;
          const Times t = getTimes(f.Path);
          if (t.found && t.birth.Equal(t.modified)) {
            ageFile(f.Path);
            int64_t size = 0;
            Time mod;
            if (SizeAndTime(f.Path, size, mod)) {
              // Dating leaves the contents alone, so only the time is taken over. Without this,
              // Check would report the file as modified.
              f.ModTime = mod;
              changed = true;
            }
          }
          auto it = specs.find(paths::Clean(f.Path));
          // Only files recorded with exactly 4096 bytes are candidates, and the new content must
          // have another size. A replaced file therefore fails this test on the next call and
          // isn't written again.
          if (f.Size != 4096 || it == specs.end() || !it->second.Gen) continue;
          const std::string content = it->second.Gen(gen);
          if (content.size() == 4096 || !content.starts_with("SQLite format 3")) continue;
          // A new file renamed over the old one: a failed write leaves the
          // decoy as it was rather than empty or half-written.
          if (!replaceFile(f.Path, content, (st.st_mode & 07777))) continue;
          ageFile(f.Path);
          // st was read before the first ownedBy call, so the mode passed to replaceFile may be
          // the old one; this sets the right one.
          ownedBy(f.Path);
          ReadBack(f);
          changed = true;
        }
        for (const std::string& d : record.CreatedDirs) {
          if (!bfs{}.plainDir(d)) continue;
          const Times t = getTimes(d);
          // Comes after the files, whose times may just have moved. A folder is dated anew only if
          // something inside, at any depth, was born before it.
          if (t.found && HoldsOlder(d, t.birth)) ageTree(d);
        }
        for (const std::string& d : madeDirs(record)) ownedBy(d);
      },
      person);
  return s ? changed : false;
}

std::vector<Problem> Check(const config::BaitState& record) {
  std::vector<Problem> out;
  for (const config::BaitFile& f : record.Files) {
    struct stat st {};
    if (stat(f.Path.c_str(), &st) != 0) {
      // Only a file that doesn't exist counts as missing. Other errors, such as denied access,
      // don't prove that it is gone and are passed over.
      if (errno == ENOENT) out.push_back({f.Path, "missing", ""});
      continue;
    }
    // A recorded size of 0 switches this comparison off. Otherwise a new modification time is
    // enough, even if the size is the same.
    if (f.Size != 0 &&
        (st.st_size != f.Size || !FromTs(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Equal(f.ModTime)))
      out.push_back({f.Path, "modified", "contents changed"});
  }
  return out;
}

// One failed file doesn't stop the others: keep remembers the first error, which is returned after
// all problems have been tried.
Status Repair(config::BaitState& record, const Gen& gen, const std::vector<Problem>& problems, const Spec& spec,
              const config::UserInfo& person) {
  if (problems.empty()) return Ok();
  std::optional<Error> first;
  auto keep = [&](const Status& s) {
    if (!s && !first) first = s.error();
  };
  Status sw = asPerson(
      problems.front().File,
      [&] {
        const auto specs = SpecsByPath(spec, person);
        const bfs fs{person.SID};
        for (const Problem& p : problems) {
          config::BaitFile* f = nullptr;
          for (auto& bf : record.Files)
            if (paths::Same(bf.Path, p.File)) f = &bf;
          if (!f) continue;
          if (p.Kind == "missing") {
            auto it = specs.find(paths::Clean(f->Path));
            if (it == specs.end()) continue;
            const FileSpec& fspec = it->second;
            if (auto [top, made] = fs.mkdirAll(std::string(DirName(f->Path))); !made) {
              keep(made);
              continue;
            }
            // Recorded text is preferred so that the file returns with the contents it had;
            // otherwise the generator makes new ones, and without a generator the file is empty.
            const std::string content =
                !f->Text.empty() && fspec.Text ? f->Text : (fspec.Gen ? fspec.Gen(gen) : std::string());
            if (auto w = fs.writeNew(f->Path, content); !w) {
              keep(w);
              continue;
            }
            ageFile(f->Path);
            ownedBy(f->Path);
            // Set even if the file was counted as the person's before, since the contents now come
            // from here.
            f->Created = true;
            if (fspec.Text) f->Text = content;
          } else if (p.Kind == "modified") {
            // From now on the file counts as the person's.
            f->Created = false;
            // Taking over the current size and time keeps the next Check from reporting the same
            // change, and the cleared Created flag makes Blend pass the file by.
            ReadBack(*f);
            continue;
          } else if (p.Kind != "no-audit") {
            continue;
          }
          // Reached after a missing file was written again and directly for "no-audit", where the
          // file itself stays as it is.
          if (f->Audit) keep(SetTripwire(f->Path));
          ReadBack(*f);
        }
      },
      person);
  if (!sw) return sw;
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace qvl::baits
