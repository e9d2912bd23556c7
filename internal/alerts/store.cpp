// The alert store: one JSON file per alert in the alerts folder.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "alerts/alerts.h"
#include "alerts/tables.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::alerts {

namespace {

constexpr std::string_view kExt = ".json";

// An ID names a file inside the alerts folder only when it is a single,
// ordinary name part.
bool fileNameID(std::string_view id) {
  // A slash would lead out of the folder, and a NUL would cut the path short when it is passed on
  // as a C string.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string fileOf(std::string_view id) { return JoinPath(paths::AlertsDir(), std::string(id) + std::string(kExt)); }

// The file's bytes: an ordinary file (a final link is not followed) of at
// most kMaxAlertFile bytes.
Result<std::string> readAlertFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type is checked
  // just below.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  File f(fd, path);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one that gets read,
  // even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0) return Fail(Error::Path("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Path("open", path, paths::ErrNotOrdinary));
  if (static_cast<uint64_t>(st.st_size) > kMaxAlertFile)
    return Fail(Error::Path("read", path, Error::New(fmt::format("larger than {} bytes", kMaxAlertFile))));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxAlertFile)  // grew while being read
      return Fail(Error::Path("read", path, Error::New(fmt::format("larger than {} bytes", kMaxAlertFile))));
  }
  return out;
}

Result<Alert> decode(const std::string& data) {
  Alert a;
  if (auto s = UnmarshalAlert(data, a); !s) return Fail(s.error());
  return a;
}

// One write may take fewer bytes than asked, so the loop drops what was written and goes on until
// nothing is left.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// Fixed-width fields, largest unit first, make text order follow time order, which IDs relies on.
// 14:07:09 on 5 March 2026 gives "20260305-140709-" and a random part that tells apart alerts of
// the same second.
std::string NewID(const Time& t) {
  const Civil c = t.Fields();
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     RandomHex(2));
}

// "20260305-140709-ab0c" gives "ab0c", which Load accepts as an ending. An ID with no dash, or
// with its last dash at the very start, is returned whole.
std::string ShortID(std::string_view id) {
  const auto i = id.rfind('-');
  if (i == std::string_view::npos || i == 0) return std::string(id);
  return std::string(id.substr(i + 1));
}

// Writes a temporary file beside the target and renames it over, so a reader finds either the old
// alert or the new one, not half of one. The ".tmp" ending keeps the unfinished file out of IDs.
Status Save(const Alert& a) {
  if (!fileNameID(a.ID)) return Fail(Error::Wrapping("invalid alert ID " + Quote(a.ID), ErrBadID));
  if (auto s = MkdirAll(paths::AlertsDir(), 0755); !s) return s;
  const std::string data = MarshalAlert(a);
  const std::string target = fileOf(a.ID);
  const std::string tmp = target + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Path("open", tmp, errno));
  Status w = writeAll(fd, data, tmp);
  // A write error may surface as late as close; an earlier error is kept in preference to this
  // one.
  if (close(fd) != 0 && w) w = Fail(Error::Path("close", tmp, errno));
  if (w && rename(tmp.c_str(), target.c_str()) != 0) w = Fail(Error::Path("rename", tmp + " " + target, errno));
  if (!w) unlink(tmp.c_str());
  return w;
}

// Starts from the incoming alert and puts back what the stored one has and the incoming one would
// lose.
Alert Merge(const Alert* stored, const Alert& incoming) {
  if (!stored) return incoming;
  Alert out = incoming;
  // Resolved is final here: an incoming alert that is still open can't reopen it, and the stored
  // note replaces the incoming one.
  if (stored->Status == kResolved && out.Status != kResolved) {
    out.Status = std::string(kResolved);
    out.Note = stored->Note;
  }
  if (out.Note.empty()) out.Note = stored->Note;
  if (out.Undone.IsZero()) out.Undone = stored->Undone;
  // Stored actions missing from the incoming list go at its end: incoming {freeze} with stored
  // {freeze, kill} gives {freeze, kill}.
  for (const auto& r : stored->Actions)
    if (std::ranges::find(incoming.Actions, r) == incoming.Actions.end()) out.Actions.push_back(r);
  for (const auto& h : stored->Baits)
    if (std::ranges::none_of(incoming.Baits, [&](const BaitHit& i) { return i.SameHit(h); })) out.Baits.push_back(h);
  // Taken from the stored alert unconditionally; whatever the incoming one holds in these two
  // fields is dropped.
  out.Ticks = stored->Ticks;
  out.Takedowns = stored->Takedowns;
  if (!out.Autopsy) {
    out.Autopsy = stored->Autopsy;
  } else if (stored->Autopsy && out.Autopsy->Evidence.empty() && !stored->Autopsy->Evidence.empty()) {
    out.Autopsy->Evidence = stored->Autopsy->Evidence;
    out.Autopsy->MemoryImage = stored->Autopsy->MemoryImage;
  }
  return out;
}

Status SaveFromService(const Alert& a) {
  // A command holding the lock must not cost the service its alert: after
  // the lock's wait the save goes ahead without it.
  auto lock = config::LockAlerts();
  // Stays empty if the old file is absent, unreadable or doesn't decode; the incoming alert is
  // then saved as it is.
  std::optional<Alert> stored;
  if (fileNameID(a.ID))
    if (auto data = readAlertFile(fileOf(a.ID)))
      if (auto old = decode(*data)) stored = std::move(*old);
  Status s = Save(stored ? Merge(&*stored, a) : a);
  if (lock) lock->Release();
  return s;
}

// The lock is taken before the load, so that the change applies to what is on disk and not to an
// older copy. The change must leave the ID alone, because Save picks the file by it.
Result<Alert> Update(std::string_view id, const std::function<void(Alert&)>& change) {
  auto lock = config::LockAlerts();
  if (!lock) return Fail(lock.error());
  auto a = Load(id);
  if (!a) return a;
  change(*a);
  if (auto s = Save(*a); !s) return Fail(s.error());
  return a;
}

// Returns the names newest first, without opening the files. A missing folder means no alerts, not
// an error.
Result<std::vector<std::string>> IDs() {
  const std::string dir = paths::AlertsDir();
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Error::Path("open", dir, errno));
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure; errno tells them apart, so it is cleared
  // before each call.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= kExt.size() && name.ends_with(kExt)) out.emplace_back(name.substr(0, name.size() - kExt.size()));
    errno = 0;
  }
  // Kept before closedir, which may overwrite errno.
  const int err = errno;
  closedir(d);
  if (err != 0) return Fail(Error::Path("readdirent", dir, err));
  std::ranges::sort(out, std::greater<>());
  return out;
}

Result<Alert> Load(std::string_view id) {
  // Only a plain name part is tried as a file name; anything else can only
  // be a fragment of a listed ID (and one holding a slash matches none).
  if (fileNameID(id) || id.empty()) {
    // An exact name wins over fragments. Only a missing file leads on to the search; any other
    // error is returned, so that it isn't mistaken for an unknown ID.
    auto data = readAlertFile(fileOf(id));
    if (data) return decode(*data);
    if (!IsNotExist(data.error())) return Fail(data.error());
  }
  auto ids = IDs();
  std::vector<std::string> hits;
  if (ids)
    for (auto& name : *ids)
      if (name.starts_with(id) || name.ends_with(id)) hits.push_back(std::move(name));
  if (hits.empty()) return Fail(Error::New("no alert " + Quote(id)));
  // A fragment must fit exactly one alert; guessing between several could act on the wrong one.
  if (hits.size() > 1)
    return Fail(Error::New(fmt::format("{} matches {} alerts; be more specific", Quote(id), hits.size())));
  auto data = readAlertFile(fileOf(hits.front()));
  if (!data) return Fail(data.error());
  return decode(*data);
}

// Zero or a negative n means no limit. Files that fail to load are skipped and don't use up the
// limit, so older alerts fill their places.
Result<std::vector<Alert>> List(int n) {
  auto ids = IDs();
  if (!ids) return Fail(ids.error());
  std::vector<Alert> out;
  for (const auto& id : *ids) {
    if (n > 0 && static_cast<int>(out.size()) >= n) break;
    if (auto a = Load(id)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace qvl::alerts
