// Restoring files from the opened copies without overwriting anything, and
// the restore record.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "undo/internal.h"

namespace qvl::undo {

using namespace std::chrono_literals;
using namespace detail;
using jsonf::Json;

namespace {

constexpr std::string_view kRoomText =
    "not enough room on the disk: a restore keeps the damaged files, so it needs room for the restored ones too";
constexpr std::string_view kChangedText = "it changed again since the preview: left as it is (make a new preview)";

// An already-exists failure, told apart from the others.
bool exists(const Error& e) { return IsErrno(e, EEXIST); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

void copyXattrs(int target, int source) {
  const ssize_t n = flistxattr(source, nullptr, 0);
  if (n <= 0) return;
  std::string names(static_cast<size_t>(n), '\0');
  const ssize_t got = flistxattr(source, names.data(), names.size());
  if (got <= 0) return;
  names.resize(static_cast<size_t>(got));
  for (const std::string& name : Split(names, std::string_view("\0", 1))) {
    if (name.empty()) continue;
    const ssize_t size = fgetxattr(source, name.c_str(), nullptr, 0);
    if (size < 0) continue;
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t vs = fgetxattr(source, name.c_str(), value.data(), value.size());
    if (vs < 0) continue;
    (void)fsetxattr(target, name.c_str(), value.data(), static_cast<size_t>(vs), 0);
  }
}

// Owner, group, the nine permission bits and the extended attributes of the
// source.
qvl::Status sameAs(int target, int source) {
  struct stat st {};
  if (fstat(source, &st) != 0) return Ok();
  if (fchown(target, st.st_uid, st.st_gid) != 0) return Fail(Error::Errno(errno));
  if (fchmod(target, st.st_mode & 0777) != 0) return Fail(Error::Errno(errno));
  copyXattrs(target, source);
  return Ok();
}

std::pair<std::string, std::string> splitName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

bool lookup(int dirfd, const std::string& name, struct stat& st, int& err) {
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  err = errno;
  return false;
}

std::string parentOf(std::string_view rel) {
  const size_t s = rel.rfind('/');
  return s == std::string_view::npos ? "." : std::string(rel.substr(0, s));
}

qvl::Status makeDirs(const Dir& live, const Dir& copy, const std::string& rel) {
  if (rel.empty() || rel == ".") return Ok();
  const std::string parent = parentOf(rel);
  const std::string base(BaseName(rel));
  auto pd = live.OpenDir(parent);
  if (!pd && IsNotExist(pd.error())) {
    if (auto s = makeDirs(live, copy, parent); !s) return s;
    pd = live.OpenDir(parent);
  }
  if (!pd) return Fail(pd.error());
  struct stat st {};
  int err = 0;
  if (lookup(pd->Fd(), base, st, err)) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("something else is where the folder was");
  }
  if (err != ENOENT) return Fail(Error::Path("lstat", rel, err));
  if (mkdirat(pd->Fd(), base.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::Path("mkdir", rel, errno));
  auto made = live.OpenDir(rel);
  if (!made) return Fail(made.error());
  auto from = copy.OpenDir(rel);
  if (!from) return Ok();
  return sameAs(made->Fd(), from->Fd());
}

qvl::Status place(int dirfd, const std::string& tmp, const std::string& name) {
  if (linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0) == 0) return Ok();
  if (errno == EEXIST) return Fail(Error::Path("link", name, EEXIST));
  if (renameat2(dirfd, tmp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0)
    return Fail(Error::Path("rename", name, errno));
  return Ok();
}

struct Look {
  bool there = false;
  struct stat st {};
};

Result<int64_t> restoreOne(const Dir& live, const Dir& copy, const std::string& rel, std::string_view tag, Done& done,
                           const Item& item) {
  auto src = copy.Open(rel, O_RDONLY);
  if (!src) return Fail(Error::Wrapping("reading the copy: " + src.error().Text(), src.error()));
  Fd srcFd(*src);
  struct stat sst {};
  if (fstat(srcFd.fd, &sst) != 0) return Fail(Error::Wrapping("reading the copy: " + Error::Errno(errno).Text(), Error::Errno(errno)));
  if (!S_ISREG(sst.st_mode)) return Fail("in the copy, it isn't a plain file");

  const std::string dir = parentOf(rel);
  const std::string name(BaseName(rel));
  Look look;
  {
    auto pd = live.OpenDir(dir);
    int err = ENOENT;
    if (pd) look.there = lookup(pd->Fd(), name, look.st, err);
    else err = ErrnoOf(pd.error());
    if (!look.there && err != ENOENT) return Fail(pd ? Error::Path("lstat", item.Path, err) : pd.error());
  }
  const bool sawNothing = item.Now.IsZero() && item.NowSize == 0;
  bool keepAside = false;
  if (look.there) {
    if (item.Kind == "missing" || (item.Kind == "differs" && sawNothing)) {
      keepAside = false;
    } else {
      const Time m = Time::Unix(look.st.st_mtim.tv_sec, look.st.st_mtim.tv_nsec);
      const Time c = Time::Unix(look.st.st_ctim.tv_sec, look.st.st_ctim.tv_nsec);
      const Time latest = c.After(m) ? c : m;
      if (!S_ISREG(look.st.st_mode) || look.st.st_size != item.NowSize || latest.After(item.Now.Add(1s)))
        return Fail(std::string(kChangedText));
      keepAside = true;
    }
  } else if (item.Kind == "damaged" || item.Kind == "unsure" || (item.Kind == "differs" && !item.Now.IsZero())) {
    return Fail(std::string(kChangedText));
  }

  if (auto s = makeDirs(live, copy, dir); !s)
    return Fail(Error::Wrapping("making its folder again: " + s.error().Text(), s.error()));
  auto pd = live.OpenDir(dir);
  if (!pd) return Fail(pd.error());
  const int dfd = pd->Fd();
  std::string tmp;
  for (int n = 1; n < 1000 && tmp.empty(); ++n) {
    const std::string cand = "." + name + ".qvl-restore-" + std::to_string(n);
    struct stat st {};
    int err = 0;
    if (!lookup(dfd, cand, st, err) && err == ENOENT) tmp = cand;
  }
  if (tmp.empty()) return Fail("no free name for a temporary file next to it");

  int64_t written = 0;
  {
    const int t = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t < 0) return Fail(Error::Path("open", tmp, errno));
    Fd tfd(t);
    auto fail = [&](Error e) -> Result<int64_t> {
      unlinkat(dfd, tmp.c_str(), 0);
      return Fail(std::move(e));
    };
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = read(srcFd.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::Path("read", item.Path, errno));
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = write(t, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(Error::Path("write", tmp, errno));
        off += w;
      }
      written += n;
    }
    if (written != sst.st_size) return fail(Error::New(fmt::format("the copy gave {} bytes, not {}", written, sst.st_size)));
    if (fsync(t) != 0) return fail(Error::Path("sync", tmp, errno));
    if (auto s = sameAs(t, srcFd.fd); !s) return fail(s.error());
    const struct timespec times[2] = {{0, UTIME_NOW}, sst.st_mtim};
    if (futimens(t, times) != 0) return fail(Error::Path("chtimes", tmp, errno));
    tfd.fd = -1;
    if (close(t) != 0) return fail(Error::Path("close", tmp, errno));
  }
  auto drop = [&](Error e) -> Result<int64_t> {
    unlinkat(dfd, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  const std::string folder(DirName(item.Path));
  if (keepAside) {
    for (int n = 1;;) {
      auto cand = freeName(dfd, name, tag, n);
      if (!cand) return drop(cand.error());
      if (renameat2(dfd, name.c_str(), dfd, cand->c_str(), RENAME_NOREPLACE) == 0) {
        done.Kept = JoinPath(folder, *cand);
        break;
      }
      if (errno != EEXIST) return drop(Error::Path("rename", item.Path, errno));
      n = std::max(n, nfIndex(*cand)) + 1;
    }
  }
  auto placed = place(dfd, tmp, name);
  if (!placed && exists(placed.error())) {
    for (int n = 1;;) {
      auto cand = freeName(dfd, name, "restored", n);
      if (!cand) return drop(cand.error());
      placed = place(dfd, tmp, *cand);
      if (placed) {
        done.As = JoinPath(folder, *cand);
        break;
      }
      if (!exists(placed.error())) break;
      n = std::max(n, nfIndex(*cand)) + 1;
    }
  }
  if (!placed) return drop(placed.error());
  unlinkat(dfd, tmp.c_str(), 0);
  return written;
}

}  // namespace

namespace detail {

Result<Free> diskFree(const std::string& path) {
  struct statvfs sv {};
  if (statvfs(path.c_str(), &sv) != 0) return Fail(Error::Path("statfs", path, errno));
  return Free{static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize),
              static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize)};
}

Result<std::string> freeName(int dirfd, std::string_view name, std::string_view word, int start) {
  const auto [stem, ext] = splitName(name);
  for (int n = std::max(start, 1); n < 1000; ++n) {
    const std::string label = n < 2 ? std::string(word) : fmt::format("{} {}", word, n);
    const std::string cand = stem + " (" + label + ")" + ext;
    struct stat st {};
    int err = 0;
    if (!lookup(dirfd, cand, st, err) && err == ENOENT) return cand;
  }
  return Fail("no free name next to it (999 are taken)");
}

int nfIndex(std::string_view path) {
  std::string_view last = BaseName(path);
  const size_t close = last.rfind(')');
  if (close == std::string_view::npos) return 1;
  const size_t space = last.substr(0, close).rfind(' ');
  if (space == std::string_view::npos) return 1;
  std::string_view num = last.substr(space + 1, close - space - 1);
  if (num.empty() || num.size() > 6) return 1;
  int v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return 1;
    v = v * 10 + (c - '0');
  }
  return std::max(v, 1);
}

std::string restoreStamp(const Time& t) {
  const Civil f = t.Local().Fields();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

}  // namespace detail

Outcome Restore(const Plan& plan, const std::map<std::string, std::unique_ptr<Reader>>& readers, const PathTest& bait,
                const std::string& sid, bool unsure, int min_free_percent,
                const std::function<void(int done, int total)>& progress) {
  Outcome out;
  out.Alert = plan.Alert;
  out.At = Now().Local();
  std::vector<Item> files = plan.RestoreAll.size() >= plan.Restore.size() ? plan.RestoreAll : plan.Restore;
  if (unsure) {
    const auto& u = plan.UnsureAll.size() >= plan.Unsure.size() ? plan.UnsureAll : plan.Unsure;
    files.insert(files.end(), u.begin(), u.end());
  }
  const int64_t pct = min_free_percent < 1 ? 10 : min_free_percent;
  const int total = static_cast<int>(files.size());

  std::map<std::string, int64_t> need;
  for (const auto& f : files)
    if (auto r = plan.rootFor(f.Path)) need[r->Path] += f.Size;
  for (const auto& [root, bytes] : need) {
    auto df = diskFree(root);
    if (df && df->free - bytes < pct * (df->total / 100)) {
      for (const auto& f : files) out.Failed.push_back({f.Path, "", "", std::string(kRoomText)});
      return out;
    }
  }

  // The record is on disk, marked unfinished, before the first file is
  // touched, and kept current as the restore goes.
  Time recorded = Now();
  const auto keepRecord = [&] {
    out.Unfinished = std::string(kUnfinished);
    Record(out);
    out.Unfinished.clear();
    out.Record.clear();
    recorded = Now();
  };
  keepRecord();

  std::map<std::string, Dir> roots;
  std::map<std::string, Error> rootErr;
  std::map<std::string, Dir> views;  // copy ID + "\n" + root
  for (int i = 0; i < total; ++i) {
    const Item& f = files[static_cast<size_t>(i)];
    if (Interrupted()) {
      out.Unfinished = std::string(kUnfinished);
      return out;
    }
    if (progress) progress(i, total);
    if (Now().Sub(recorded) >= kRecordEvery) keepRecord();
    Done d{f.Path, "", "", ""};
    auto failWith = [&](std::string text) {
      d.Err = std::move(text);
      out.Failed.push_back(d);
    };
    if (bait && bait(f.Path)) {
      failWith("it's one of QVL's baits");
      continue;
    }
    auto root = plan.rootFor(f.Path);
    if (!root) {
      failWith("it's outside the folders QVL restores");
      continue;
    }
    if (auto e = rootErr.find(root->Path); e != rootErr.end()) {
      failWith(e->second.Text());
      continue;
    }
    if (!roots.count(root->Path)) {
      auto r = openRoot(root->Path, root->ID, root->Moved, sid);
      if (!r) {
        rootErr.emplace(root->Path, r.error());
        failWith(r.error().Text());
        continue;
      }
      roots.emplace(root->Path, std::move(*r));
    }
    if (auto df = diskFree(root->Path); df && df->free - f.Size < pct * (df->total / 100)) {
      failWith(std::string(kRoomText));
      continue;
    }
    auto rd = readers.find(f.Copy);
    if (rd == readers.end() || !rd->second) {
      failWith("its copy isn't open");
      continue;
    }
    if (f.Path.size() <= root->Path.size() + 1) {
      failWith("it's outside the folders QVL restores");
      continue;
    }
    const std::string rel = f.Path.substr(root->Path == "/" ? 1 : root->Path.size() + 1);
    const std::string vkey = f.Copy + "\n" + root->Path;
    if (!views.count(vkey)) {
      auto v = OpenDirAt(rd->second->Path(root->Path));
      if (!v) {
        failWith("opening the copy: " + v.error().Text());
        continue;
      }
      views.emplace(vkey, std::move(*v));
    }
    auto bytes = restoreOne(roots.at(root->Path), views.at(vkey), rel, plan.Manual ? "before undo" : "damaged copy", d, f);
    if (!bytes) {
      failWith(bytes.error().Text());
      continue;
    }
    out.Bytes += *bytes;
    out.Restored.push_back(d);
  }
  if (progress) progress(total, total);
  return out;
}

std::string MarshalOutcome(const Outcome& o) {
  Json j = Json::object();
  if (!o.Alert.empty()) j["alert"] = o.Alert;
  j["at"] = o.At.RFC3339();
  if (!o.Unfinished.empty()) j["unfinished"] = o.Unfinished;
  auto list = [](const std::vector<Done>& v) {
    Json a = Json::array();
    for (const auto& d : v) {
      Json x = Json::object();
      x["path"] = d.Path;
      if (!d.As.empty()) x["as"] = d.As;
      if (!d.Kept.empty()) x["kept"] = d.Kept;
      if (!d.Err.empty()) x["error"] = d.Err;
      a.push_back(x);
    }
    return a;
  };
  j["restored"] = list(o.Restored);
  j["failed"] = list(o.Failed);
  j["bytes"] = o.Bytes;
  if (!o.Record.empty()) j["record"] = o.Record;
  return jsonf::Dump(j, 2);
}

void Record(Outcome& o) {
  o.Record.clear();
  const std::string dir = undoDir();
  if (o.Alert.find('/') != std::string::npos || o.Alert == "..") return;
  if (!MkdirAll(dir, 0700)) return;
  const std::string name =
      "restore-" + (o.Alert.empty() ? "" : o.Alert + "-") + restoreStamp(o.At) + ".json";
  const std::string path = JoinPath(dir, name);
  if (!WriteFileAtomic(path, MarshalOutcome(o))) return;
  o.Record = path;
}

bool MayRelease(const Plan& plan, const Outcome& o) {
  return o.Failed.empty() && !plan.Incomplete && static_cast<int>(o.Restored.size()) >= plan.Counts.Restore;
}

}  // namespace qvl::undo
