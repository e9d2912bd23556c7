// The search for files a caught program staged: a bounded walk of the usual
// staging folders, and the tests that keep the program's own code and the
// decoys' second names out of the list.
#include <dirent.h>
#include <glob.h>
#include <pwd.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "autopsy/staged.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"
#include "watchdog/watchdog.h"

namespace qvl::autopsy {

void addMine(unpackedSet& c, const Staged& s) {
  const std::string dir(DirName(s.Path));
  Unpacked& u = c.dirs[dir];
  u.Dir = dir;
  ++u.Files;
  u.Size += s.Size;
}

std::vector<Unpacked> unpackedList(const unpackedSet& c) {
  std::vector<Unpacked> out;
  for (const auto& [dir, u] : c.dirs) out.push_back(u);
  return out;
}

bool ownCode(std::string_view path, const std::set<std::string>& codeFiles, const std::set<std::string>& codeFolders) {
  if (codeFiles.contains(paths::Clean(path))) return true;
  return codeFolders.contains(paths::Clean(DirName(path))) && codeExtension(path);
}

bool allCode(const std::vector<ArchiveEntry>& members) {
  if (members.empty()) return false;
  return std::all_of(members.begin(), members.end(),
                     [](const ArchiveEntry& m) { return m.What.empty() && codeExtension(m.Name); });
}

selfCopy newSelfCopy(const std::string& program, const config::UserInfo& person, budget& b) {
  return selfCopy(program, person, b);
}

bool selfCopy::is(const std::string& path, int64_t size) {
  if (program_.empty()) return false;
  if (!sized_) {
    sized_ = true;
    struct stat st {};
    if (stat(program_.c_str(), &st) == 0) size_ = st.st_size;
  }
  if (size_ <= 0 || size != size_ || paths::Same(path, program_)) return false;
  if (!crcDone_) {
    crcDone_ = true;
    crc_ = fileCRC(program_, person_, b_);
  }
  return crc_ && fileCRC(path, person_, b_) == crc_;
}

baitTwins newBaitTwins(const std::map<std::string, std::string>& baitFiles) {
  baitTwins t;
  for (const auto& [path, name] : baitFiles) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) t.ids_.insert({{st.st_dev, st.st_ino}, st.st_size});
  }
  return t;
}

bool baitTwins::is(const std::string& path) const {
  struct stat st {};
  // A file that can no longer be looked at is passed over as well.
  if (lstat(path.c_str(), &st) != 0) return true;
  auto it = ids_.find({st.st_dev, st.st_ino});
  return it != ids_.end() && it->second == st.st_size;
}

namespace {

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

Time appearedAt(const struct statx& sx) {
  // The later of birth and last modification: a file that existed before
  // and was written to since counts as new.
  const Time m = Time::Unix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  if (!(sx.stx_mask & STATX_BTIME)) return m.Local();
  const Time b = Time::Unix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return (b.After(m) ? b : m).Local();
}

class walker {
 public:
  walker(Time since, const std::set<std::string>& leaveOut, const std::vector<std::string>& closed, const pathTest& own,
         const pathTest& twin, const std::optional<std::set<uint32_t>>& owners)
      : since_(since), own_(own), twin_(twin), owners_(owners) {
    for (const std::string& p : leaveOut) leaveOut_.insert(paths::Clean(p));
    for (const std::string& c : closed) {
      if (c.empty()) continue;
      closed_.push_back(c);
      closed_.push_back(realPath(c));
    }
  }

  // Inside a folder that is never searched: the evidence or the system's own.
  bool closed(const std::string& path, const std::string& real) const {
    return std::any_of(closed_.begin(), closed_.end(), [&](const std::string& c) {
      return paths::Same(path, c) || paths::Under(path, c) || paths::Same(real, c) || paths::Under(real, c);
    });
  }

  // Walks the open folder `fd` (closed when done); `real` is where it lies
  // once links above it are resolved. Each folder's entries are read once
  // per search, however many of the folders asked for reach it: a folder
  // met again deeper than before only walks its subfolders further.
  void walk(int fd, const std::string& path, const std::string& real, int depth) {
    if (auto seen = walked_.find(real); seen != walked_.end()) {
      if (depth > seen->second.depth) {
        seen->second.depth = depth;
        const std::vector<std::string> subs = seen->second.subdirs;
        for (const std::string& name : subs) descend(fd, path, real, name, depth);
      }
      close(fd);
      return;
    }
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      return;
    }
    walked_[real].depth = depth;
    std::vector<std::string> names;
    for (int n = 0; n < kFolderEntries && looked < kSearchEntries;) {
      const dirent* e = readdir(d);
      if (!e) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
      ++n;
      ++looked;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) visit(dirfd(d), path, real, name, depth);
    closedir(d);
  }

  std::vector<Staged> found;
  unpackedSet mine;
  int looked = 0;  // entries read, in all

 private:
  struct folder {
    int depth = 0;                     // how deep below it the walk went
    std::vector<std::string> subdirs;  // the names of its subfolders, as read
  };

  void descend(int dfd, const std::string& dir, const std::string& realDir, const std::string& name, int depth) {
    const std::string path = JoinPath(dir, name), real = JoinPath(realDir, name);
    if (depth <= 0 || closed(path, real)) return;
    const int cfd = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd >= 0) walk(cfd, path, real, depth - 1);
  }

  void visit(int dfd, const std::string& dir, const std::string& realDir, const std::string& name, int depth) {
    struct statx sx {};
    const unsigned want = STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_CTIME | STATX_UID;
    if (statx(dfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, want, &sx) != 0) return;
    if (S_ISDIR(sx.stx_mode)) {
      walked_[realDir].subdirs.push_back(name);
      descend(dfd, dir, realDir, name, depth);
      return;
    }
    if (!S_ISREG(sx.stx_mode)) return;
    // Another account's file is not the program's doing, whatever folder it
    // shares with it.
    if (owners_ && !owners_->contains(sx.stx_uid)) return;
    const auto size = static_cast<int64_t>(sx.stx_size);
    if (size > kStagedLargest) return;
    const Time appeared = appearedAt(sx);
    if (appeared.Before(since_)) return;
    // Names are compared exactly: loot named like the program or a decoy but
    // for case (or normalisation, or a trailing dot) is another file, and so
    // is each of two archives that differ only so.
    const std::string path = JoinPath(dir, name), real = JoinPath(realDir, name);
    if (leaveOut_.contains(paths::Clean(path)) || leaveOut_.contains(paths::Clean(real)) ||
        !files_.insert(real).second)
      return;
    if (twin_ && twin_(path)) return;
    Staged s{.Path = path, .Size = size, .Appeared = appeared};
    if (own_ && own_(path)) {
      addMine(mine, s);
      return;
    }
    found.push_back(std::move(s));
  }

  Time since_;
  const pathTest& own_;
  const pathTest& twin_;
  const std::optional<std::set<uint32_t>>& owners_;
  std::set<std::string> leaveOut_;
  std::vector<std::string> closed_;
  std::set<std::string> files_;           // where the files already handled really lie
  std::map<std::string, folder> walked_;  // by where the folder really lies
};

}  // namespace

std::set<std::string> systemOwnFiles() {
  std::set<std::string> out = {svcctl::DaemonPlist(), watchdog::PlistPath(), paths::InstalledCLI()};
  // The running program: the service, or the command that looks again.
  if (auto self = procinfo::ImagePath(static_cast<uint32_t>(getpid())); self && !self->empty()) out.insert(*self);
  return out;
}

stagedSearch findStaged(const std::vector<Dir>& dirs, Time since, const std::set<std::string>& leaveOut,
                        const std::string& evidenceRoot, const pathTest& own, const pathTest& twin,
                        const std::optional<std::set<uint32_t>>& owners) {
  // The system's own files are never the program's: its launchd jobs and
  // programs are left out by name, its folders are not walked at all.
  std::set<std::string> skip = leaveOut;
  skip.merge(systemOwnFiles());
  walker w(since, skip, {evidenceRoot, paths::SupportDir(), paths::AppBundle()}, own, twin, owners);
  stagedSearch out;
  for (const Dir& d : dirs) {
    if (d.Path.empty()) continue;
    const std::string real = realPath(d.Path);
    if (w.closed(d.Path, real)) continue;
    const int fd = open(d.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    if (std::none_of(out.where.begin(), out.where.end(), [&](const std::string& p) { return paths::Same(p, d.Path); }))
      out.where.push_back(d.Path);
    w.walk(fd, d.Path, real, std::max(d.Depth, 0));
  }
  out.found = std::move(w.found);
  std::stable_sort(out.found.begin(), out.found.end(), [](const Staged& a, const Staged& b) {
    if (!a.Appeared.Equal(b.Appeared)) return b.Appeared.Before(a.Appeared);
    return a.Path < b.Path;
  });
  if (out.found.size() > kStagedListed) out.found.resize(kStagedListed);
  out.mine = std::move(w.mine);
  out.looked = w.looked;
  return out;
}

}  // namespace qvl::autopsy

namespace qvl::autopsy {

std::vector<Dir> homeDirs(const config::UserInfo& p) {
  std::vector<Dir> out;
  for (const std::string* d : {&p.Downloads, &p.Desktop, &p.Documents, &p.Profile, &p.LocalAppData, &p.RoamingAppData}) {
    if (d->empty() || ToLower(*d).find("onedrive") != std::string::npos) continue;
    out.push_back({*d, 1});
  }
  return out;
}

std::vector<Dir> DefaultStagingDirs(const config::UserInfo& p) {
  std::vector<Dir> out = {{std::string(platform::kSharedTemp), 3},
                          {std::string(platform::kSharedVarTemp), 2},
                          {std::string(platform::kSharedUsers), 2}};
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (!p.Name.empty() && getpwnam_r(p.Name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    glob_t g{};
    if (glob(std::string(platform::kUserTempPattern).c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      std::vector<std::string> matched(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      std::sort(matched.begin(), matched.end());
      for (const auto& m : matched) {
        struct stat st {};
        if (stat(m.c_str(), &st) == 0 && st.st_uid == found->pw_uid) out.push_back({m, 3});
      }
    }
    globfree(&g);
  }
  for (auto& d : homeDirs(p)) out.push_back(std::move(d));
  return out;
}

std::vector<std::string> StartupDirs(const config::UserInfo& p) {
  std::vector<std::string> out;
  if (!p.Profile.empty()) out.push_back(p.Profile + "/Library/LaunchAgents");
  out.emplace_back(platform::kLaunchAgents);
  out.emplace_back(platform::kLaunchDaemons);
  return out;
}

std::string capName(std::string_view name) {
  static constexpr std::string_view kMark = "…";
  if (name.size() <= kStoredName) return std::string(name);
  size_t n = kStoredName - kMark.size();
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n)) + std::string(kMark);
}

}  // namespace qvl::autopsy
