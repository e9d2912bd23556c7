// The snapshot backend: the copy tool, the snapshot mount and the disk
// questions, each run by its macOS path through the program table.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"
#include "undo/internal.h"

namespace qvl::undo {

using namespace std::chrono_literals;
using detail::run;

namespace {

constexpr std::string_view kTmutil = "/usr/bin/tmutil";
constexpr std::string_view kMount = "/sbin/mount_apfs";
constexpr std::string_view kUmount = "/sbin/umount";
constexpr std::string_view kSnapPrefix = "com.apple.TimeMachine.";

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// The ID is usable for a command: one that parseDate accepts, 17 characters.
std::optional<Error> badID(const std::string& id) {
  auto d = parseDate(id);
  if (!d || id.size() != 17) return Error::New("not a snapshot's date: " + Quote(id));
  return std::nullopt;
}

class macReader : public Reader {
 public:
  explicit macReader(std::string dir) : dir_(std::move(dir)) {}
  ~macReader() override {
    if (!closed_) (void)Close();
  }
  std::string Path(std::string_view live) const override {
    std::string p = paths::Lexical(live);
    const std::string vol = paths::Lexical(DataVolume());
    if (p == vol)
      p.clear();
    else if (p.starts_with(vol + "/"))
      p = p.substr(vol.size());
    if (p.empty() || p[0] != '/') return "";
    return dir_ + p;
  }
  qvl::Status Close() override {
    if (closed_) return Ok();
    if (auto s = detail::unmount(dir_); !s) return s;
    closed_ = true;
    rmdir(detail::mountDir().c_str());
    return Ok();
  }

 private:
  std::string dir_;
  bool closed_ = false;
};

// The process that opened a mount point, from its name "<ID>@<pid>-<start
// time>" (older names: "<ID>@<pid>"); pid 0 when the name is of neither form.
// The start time tells a reused pid from the process that made the mount.
struct owner {
  int pid = 0;
  int64_t started = 0;
};

owner ownerOf(std::string_view name) {
  const size_t at = name.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view pid = name.substr(at + 1), started;
  if (const size_t dash = pid.find('-'); dash != std::string_view::npos) {
    started = pid.substr(dash + 1);
    pid = pid.substr(0, dash);
    if (!digits(started) || started.size() > 18) return {};
  }
  if (!digits(pid) || pid.size() > 9) return {};
  owner o{num(pid), 0};
  for (char c : started) o.started = o.started * 10 + (c - '0');
  return o;
}

bool alive(const owner& o) {
  if (o.pid <= 0 || (kill(o.pid, 0) != 0 && errno == ESRCH)) return false;
  if (o.started == 0) return true;
  // Unreadable (ended just now, or hidden): left for the next sweep.
  const auto t = procinfo::CreateTime(static_cast<uint32_t>(o.pid));
  return !t || *t == o.started;
}

// This process's mount point for the copy.
std::string mountName(const std::string& id) {
  static const int64_t started = [] {
    const auto t = procinfo::CreateTime(static_cast<uint32_t>(getpid()));
    return t ? *t : 0;
  }();
  std::string name = id + "@" + std::to_string(getpid());
  if (started > 0) name += "-" + std::to_string(started);
  return name;
}

// Unmounts the copies under the mount folder that `pick` chooses (given the
// mount point's name), and removes their folders; the failures, each naming
// its mount.
qvl::Status unmountWhere(const std::function<bool(std::string_view name)>& pick) {
  const std::string dir = detail::mountDir();
  std::set<std::string> points;
  for (const auto& m : MountsUnder(dir)) {
    // A mount below a copy's folder goes with the copy's folder.
    std::string_view rest = std::string_view(m).substr(dir.size() + 1);
    points.insert(dir + "/" + std::string(rest.substr(0, rest.find('/'))));
  }
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") points.insert(dir + "/" + std::string(n));
    }
    closedir(d);
  }
  std::vector<std::string> fails;
  for (const auto& p : points) {
    if (!pick(BaseName(p))) continue;
    for (const auto& inner : MountsUnder(p)) (void)detail::unmount(inner);
    if (auto s = detail::unmount(p); !s) fails.push_back(s.error().Text());
  }
  rmdir(dir.c_str());
  if (!fails.empty()) return Fail(JoinStrings(fails, "; "));
  return Ok();
}

}  // namespace

std::optional<Dated> parseDate(std::string_view text) {
  // The first run of YYYY-MM-DD-HHMMSS, with or without the snapshot name
  // around it (which changes nothing about where the date is).
  for (size_t i = 0; i + 17 <= text.size(); ++i) {
    std::string_view s = text.substr(i, 17);
    if (!(digits(s.substr(0, 4)) && s[4] == '-' && digits(s.substr(5, 2)) && s[7] == '-' && digits(s.substr(8, 2)) &&
          s[10] == '-' && digits(s.substr(11, 6))))
      continue;
    const int y = num(s.substr(0, 4)), mo = num(s.substr(5, 2)), d = num(s.substr(8, 2));
    const int h = num(s.substr(11, 2)), mi = num(s.substr(13, 2)), se = num(s.substr(15, 2));
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return std::nullopt;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return std::nullopt;
    struct tm tm {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = se;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    return Dated{std::string(s), Time::Unix(t).Local()};
  }
  return std::nullopt;
}

bool KeepsCase(const std::string& dir) {
  struct statfs sf {};
  if (statfs(dir.c_str(), &sf) != 0) return true;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x5346544e:  // NTFS
    case 0x7366746e:  // NTFS (ntfs3)
      return false;
  }
  return true;
}

qvl::Status sysDarwin::Supported() const {
  struct stat st {};
  if (stat(platform::Program(kTmutil).c_str(), &st) != 0)
    return Fail("ransomware undo isn't available on this system");
  if (stat(DataVolume().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail("ransomware undo needs macOS 10.15 or later");
  return Ok();
}

Result<Copy> sysDarwin::Create(const std::string&) {
  auto r = run(120s, std::string(kTmutil), {"localsnapshot"});
  if (r.err) return Fail(*r.err);
  for (const std::string& line : Split(r.out, "\n")) {
    if (line.find("date") == std::string::npos) continue;
    if (auto d = parseDate(line)) return Copy{d->ID, "/", "", d->At, true, "QVL"};
  }
  return Fail("tmutil didn't say which snapshot it made: " + Quote(TrimSpace(r.out)));
}

Result<std::vector<Copy>> sysDarwin::List(const std::string&) {
  auto r = run(60s, std::string(kTmutil), {"listlocalsnapshots", "/"});
  if (r.err) return Fail(*r.err);
  std::vector<Copy> out;
  for (const std::string& raw : Split(r.out, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (!line.starts_with(kSnapPrefix)) continue;
    if (auto d = parseDate(line)) out.push_back(Copy{d->ID, "/", "", d->At, false, "Time Machine"});
  }
  return out;
}

qvl::Status sysDarwin::Delete(const Copy& c) {
  if (auto e = badID(c.ID)) return Fail(*e);
  auto r = run(120s, std::string(kTmutil), {"deletelocalsnapshots", c.ID});
  if (r.err) return Fail(*r.err);
  return Ok();
}

bool sysDarwin::Gone(const Copy& c) {
  auto l = List(c.Volume);
  if (!l) return false;
  for (const auto& x : *l)
    if (x.ID == c.ID) return false;
  return true;
}

Result<std::unique_ptr<Reader>> sysDarwin::Open(const Copy& c) {
  if (auto e = badID(c.ID)) return Fail(*e);
  (void)SweepMounts();
  const std::string base = detail::mountDir();
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::Path("mkdir", base, errno));
  const std::string dir = base + "/" + mountName(c.ID);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::Path("mkdir", dir, errno));
  auto r = run(120s, std::string(kMount),
               {"-o", "rdonly,nobrowse", "-s", std::string(kSnapPrefix) + c.ID + ".local", DataVolume(), dir});
  if (!r.err) return std::unique_ptr<Reader>(new macReader(dir));
  // A mount tool stopped half way (Ctrl+C reaches it too) may have mounted.
  (void)detail::unmount(dir);
  const std::string& t = r.err->Text();
  if (t.find("ermission") != std::string::npos || t.find("not permitted") != std::string::npos)
    return Fail(Error::Wrapping("macOS didn't let QVL open the snapshot (" + t +
                                    "): run this from the QVL app, or give Terminal Full Disk Access",
                                *r.err));
  return Fail(*r.err);
}

Result<undo::Space> sysDarwin::Space(const std::string&) {
  struct statvfs sv {};
  const std::string vol = DataVolume();
  if (statvfs(vol.c_str(), &sv) != 0) return Fail(Error::Path("statfs", vol, errno));
  undo::Space s;
  s.Total = static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
  s.Free = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
  return s;
}

Result<std::string> sysDarwin::VolumeOf(const std::string& path) {
  struct stat a {}, b {};
  if (stat(path.c_str(), &a) != 0 || stat(DataVolume().c_str(), &b) != 0)
    return Fail("can't tell which disk " + path + " is on");
  if (a.st_dev != b.st_dev) return Fail(path + " isn't on this Mac's own disk");
  return std::string("/");
}

std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> out;
  auto table = platform::MountTable();
  if (!table) return out;
  const std::string top = paths::Lexical(dir);
  for (platform::MountEntry& m : *table) {
    std::string& at = m.point;
    if (at.size() > top.size() && at.starts_with(top) && at[top.size()] == '/') out.push_back(std::move(at));
  }
  // The innermost first, so that each can go before the one it lies in.
  std::sort(out.begin(), out.end(), std::greater<>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

qvl::Status SweepMounts() {
  return unmountWhere([](std::string_view name) {
    const owner o = ownerOf(name);
    return o.pid > 0 && o.pid != getpid() && !alive(o);
  });
}

qvl::Status UnmountOwn() {
  return unmountWhere([](std::string_view name) { return ownerOf(name).pid == getpid(); });
}

qvl::Status UnmountAll() {
  return unmountWhere([](std::string_view) { return true; });
}

namespace detail {

bool mountedAt(const std::string& dir) {
  struct statx sx {};
  if (statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) return false;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat parent {};
  return stat((dir + "/..").c_str(), &parent) == 0 && makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent.st_dev;
}

qvl::Status unmount(const std::string& dir) {
  // The unmount is refused while anything holds a file under the mount (the
  // event logger looking at what the plan read, for one): that passes within
  // moments, so wait it out, trying again with growing pauses.
  std::chrono::milliseconds pause = 10ms, waited = 0ms;
  std::optional<Error> last;
  // A run's own time counts against the wait too; never less than a
  // second, so that a healthy umount on a loaded machine is not cut short.
  const std::chrono::milliseconds most = std::max<std::chrono::milliseconds>(umountTry, 1s);
  auto timedRun = [&](const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    const Time began = Now();
    Ran r = run(limit, std::string(kUmount), args);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Now().Sub(began));
    waited += std::clamp<std::chrono::milliseconds>(took, 0ms, limit);
    return r;
  };
  for (int stacked = 0; mountedAt(dir);) {
    auto r = timedRun({dir}, std::clamp<std::chrono::milliseconds>(busyWait - waited, 1s, most));
    if (!r.err) {
      if (++stacked > 16) break;
      continue;  // another mount may lie beneath
    }
    last = r.err;
    if (waited >= busyWait) break;
    Sleep(pause);
    waited += pause;
    pause = std::min<std::chrono::milliseconds>(pause * 2, 200ms);
  }
  if (mountedAt(dir)) {
    auto r = timedRun({"-f", dir}, most);
    if (r.err) last = r.err;
    if (mountedAt(dir)) return Fail(last ? *last : Error::New("umount " + dir + ": still mounted"));
  }
  rmdir(dir.c_str());
  return Ok();
}

std::string undoDir() { return JoinPath(paths::DataDir(), "undo"); }
std::string mountDir() { return JoinPath(paths::DataDir(), "undo-mount"); }

Ran run(std::chrono::milliseconds limit, const std::string& mac_path, const std::vector<std::string>& args) {
  Command cmd;
  cmd.argv.push_back(platform::Program(mac_path));
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = limit;
  const std::string head = std::string(BaseName(mac_path)) + " " + JoinStrings(args, " ") + ": ";
  auto out = Run(cmd);
  if (!out) return {"", Error::Wrapping(head + out.error().Text(), out.error())};
  Ran r{out->out + out->err, std::nullopt};
  if (out->Success() && !out->timed_out) return r;
  std::string words(TrimSpace(r.out));
  if (words.empty())
    words = out->signal ? "signal: " + std::string(out->timed_out ? "killed" : strsignal(out->signal))
                        : "exit status " + std::to_string(out->exit_code);
  r.err = Error::New(head + words);
  return r;
}

}  // namespace detail
}  // namespace qvl::undo
