#include "platform/freezer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/guarded.h"
#include "platform/platform.h"
#include "platform/proc.h"

namespace qvl::platform {

namespace {

struct Hierarchy {
  std::string mount;  // where the hierarchy is mounted
  bool unified = false;
};

std::string readSmall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 || out.size() > (1u << 20)) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The unified hierarchy where one is mounted (preferring the usual place),
// else the v1 freezer's; none when neither is.
std::optional<Hierarchy> findHierarchy() {
  std::optional<Hierarchy> unified, v1;
  for (const MountEntry& m : MountTable().value_or(std::vector<MountEntry>{})) {
    if (m.root != "/") continue;  // a bind of a subgroup is no top
    if (m.fstype == "cgroup2") {
      if (!unified || m.point == "/sys/fs/cgroup") unified = Hierarchy{m.point, true};
    } else if (m.fstype == "cgroup" && !v1 && m.HasSuperOption("freezer")) {
      v1 = Hierarchy{m.point, false};
    }
  }
  return unified ? unified : v1;
}

const std::optional<Hierarchy>& hierarchy() {
  static const std::optional<Hierarchy> h = findHierarchy();
  return h;
}

Status writeTo(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrapping(path, Error::Errno(errno)));
  const ssize_t n = write(fd, text.data(), text.size());
  const int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) return Fail(Error::Wrapping(path, Error::Errno(n < 0 ? err : EIO)));
  return Ok();
}

// The lines of /proc/<pid>/cgroup, one per hierarchy.
std::vector<std::string> groupLines(uint32_t pid) {
  std::vector<std::string> out;
  const std::string text = readSmall(fmt::format("/proc/{}/cgroup", pid));
  size_t at = 0;
  while (at < text.size() && out.size() < 64) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.emplace_back(text, at, end - at);
    at = end + 1;
  }
  return out;
}

// The group a "<id>:<controllers>:<path>" line names within the hierarchy,
// relative to its top; none when the line is of another hierarchy.
std::optional<std::string> groupIn(const Hierarchy& h, std::string_view line) {
  const size_t c1 = line.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const std::string_view ctrls = line.substr(c1 + 1, c2 - c1 - 1);
  bool match = false;
  if (h.unified) {
    match = line.substr(0, c1) == "0" && ctrls.empty();
  } else {
    for (size_t p = 0; p <= ctrls.size() && !match;) {
      size_t q = ctrls.find(',', p);
      if (q == std::string_view::npos) q = ctrls.size();
      match = ctrls.substr(p, q - p) == "freezer";
      p = q + 1;
    }
  }
  if (!match) return std::nullopt;
  return std::string(line.substr(c2 + 1));
}

// The group the process sits in within the hierarchy, relative to its top.
std::optional<std::string> groupOf(const Hierarchy& h, uint32_t pid) {
  for (const std::string& line : groupLines(pid))
    if (auto g = groupIn(h, line)) return g;
  return std::nullopt;
}

std::string frozenGroup() { return "/" + FreezerGroupName(); }

// Makes the frozen group and freezes it; once per name and process, and
// again when it was taken away meanwhile.
Status ensureGroup(const Hierarchy& h) {
  const std::string dir = h.mount + frozenGroup();
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(Error::Wrapping("make the frozen group", Error::Errno(errno)));
  return h.unified ? writeTo(dir + "/cgroup.freeze", "1") : writeTo(dir + "/freezer.state", "FROZEN");
}

// Where each held process came from: pid -> group.
Guarded<std::map<uint32_t, std::string>>& origins() {
  static Guarded<std::map<uint32_t, std::string>> m;
  return m;
}

// A group freezes its members a moment after they join (each must reach a
// point where it can be stopped): waits, at most `limit`, until the group
// says it is frozen whole.
bool waitFrozen(const Hierarchy& h, std::chrono::milliseconds limit) {
  const std::string dir = h.mount + frozenGroup();
  const std::string file = dir + (h.unified ? "/cgroup.events" : "/freezer.state");
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = readSmall(file);
    if (h.unified ? text.find("frozen 1") != std::string::npos : text.starts_with("FROZEN")) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(200);
  }
}

Status moveTo(const Hierarchy& h, const std::string& group, uint32_t pid) {
  std::string dir = h.mount + (group == "/" ? "" : group);
  return writeTo(dir + "/cgroup.procs", std::to_string(pid));
}

// A group a record may name as a home: an absolute path inside the
// hierarchy, not the frozen group or below it. The record is read back from
// a file, so nothing in it may lead a write outside the hierarchy.
bool homeGroup(std::string_view g) {
  if (!g.starts_with('/') || g.size() > 4096 || g.find('\0') != std::string_view::npos) return false;
  for (size_t p = 1; p <= g.size();) {
    size_t q = g.find('/', p);
    if (q == std::string_view::npos) q = g.size();
    const std::string_view part = g.substr(p, q - p);
    if (part == "." || part == "..") return false;
    p = q + 1;
  }
  const std::string frozen = frozenGroup();
  return !(g == frozen || (g.starts_with(frozen) && g[frozen.size()] == '/'));
}

// Moves a member out of the frozen group: to its home (the record's line of
// this hierarchy, else the group this program saw it come from); when that
// group is gone (its unit or session ended meanwhile), to the nearest group
// above it that takes the process; with no home known (a member no record
// names), to its parent's group, the likeliest home; else to the top.
Status moveHome(const Hierarchy& h, uint32_t pid, const std::vector<std::string>& home) {
  std::optional<std::string> from;
  for (const std::string& line : home)
    if (auto g = groupIn(h, line); g && homeGroup(*g)) from = g;
  std::map<uint32_t, std::string>::node_type known;  // freed outside the lock (see PutOutsideLock)
  {
    auto m = origins().lock();
    if (auto it = m->find(pid); it != m->end()) known = m->extract(it);
  }
  if (!from && !known.empty()) from = std::move(known.mapped());
  std::vector<std::string> tries;
  if (from) {
    for (std::string g = *from; g.size() > 1; g.resize(std::max<size_t>(g.rfind('/'), 1))) tries.push_back(g);
  } else if (auto stat = ProcessStat(pid, 0); stat && stat->ppid > 0) {
    if (auto g = groupOf(h, stat->ppid); g && homeGroup(*g)) tries.push_back(*g);
  }
  tries.push_back("/");
  Status last = Ok();
  for (const auto& g : tries) {
    last = moveTo(h, g, pid);
    if (last) return Ok();
  }
  return last;
}

std::vector<uint32_t> membersOf(const Hierarchy& h) {
  std::vector<uint32_t> out;
  const std::string text = readSmall(h.mount + frozenGroup() + "/cgroup.procs");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const unsigned long v = std::strtoul(text.c_str() + at, nullptr, 10);
    if (v > 0 && v <= UINT32_MAX) out.push_back(static_cast<uint32_t>(v));
    at = end + 1;
  }
  return out;
}

}  // namespace

Status HoldInFreezer(uint32_t pid, bool wait) {
  const auto& h = hierarchy();
  if (!h) return Fail("no process freezer is mounted");
  const auto from = groupOf(*h, pid);
  if (!from) return Fail(fmt::format("pid {} is gone", pid));
  if (*from == frozenGroup()) return Ok();
  if (Status st = ensureGroup(*h); !st) return st;
  {
    std::map<uint32_t, std::string> full;  // freed outside the lock
    {
      auto m = origins().lock();
      if (m->size() > 4096) m->swap(full);
    }
  }
  PutOutsideLock(origins(), pid, *from);
  if (Status st = moveTo(*h, frozenGroup(), pid); !st) {
    // The group may have been thawed or removed by hand: made again once.
    if (Status again = ensureGroup(*h); !again) return st;
    if (Status again = moveTo(*h, frozenGroup(), pid); !again) return again;
  }
  if (wait) waitFrozen(*h, std::chrono::milliseconds(100));
  return Ok();
}

std::string FreezerHierarchy() {
  const auto& h = hierarchy();
  return h ? h->mount : std::string();
}

std::vector<std::string> HomeGroups(uint32_t pid) {
  std::vector<std::string> out = groupLines(pid);
  const auto& h = hierarchy();
  if (!h) return out;
  for (auto it = out.begin(); it != out.end(); ++it) {
    const auto g = groupIn(*h, *it);
    if (!g || *g != frozenGroup()) continue;
    std::optional<std::string> from;
    if (auto m = origins().lock(); m->contains(pid)) from = m->at(pid);
    if (from) {
      *it = it->substr(0, it->size() - g->size()) + *from;
    } else {
      out.erase(it);  // held, but nothing says where from
    }
    break;
  }
  return out;
}

Status LetOutOfFreezer(uint32_t pid, const std::vector<std::string>& home) {
  const auto& h = hierarchy();
  if (!h) return Ok();
  const auto now = groupOf(*h, pid);
  if (!now || *now != frozenGroup()) {
    std::map<uint32_t, std::string>::node_type gone;
    {
      auto m = origins().lock();
      if (auto it = m->find(pid); it != m->end()) gone = m->extract(it);
    }
    return Ok();
  }
  return moveHome(*h, pid, home);
}

bool InFreezer(uint32_t pid) {
  const auto& h = hierarchy();
  if (!h) return false;
  const auto g = groupOf(*h, pid);
  return g && *g == frozenGroup();
}

bool WaitFreezerStill(std::chrono::milliseconds limit) {
  const auto& h = hierarchy();
  if (!h || membersOf(*h).empty()) return true;
  return waitFrozen(*h, limit);
}

std::vector<uint32_t> FreezerMembers() {
  const auto& h = hierarchy();
  if (!h) return {};
  return membersOf(*h);
}

Result<FreezerRemoval> RemoveFreezer() {
  const auto& h = hierarchy();
  if (!h) return FreezerRemoval{};
  const std::string dir = h->mount + frozenGroup();
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return FreezerRemoval{};
  FreezerRemoval out;
  // A member forked while the others are moved out is born in the group:
  // a few passes until it is empty.
  for (int pass = 0; pass < 8; ++pass) {
    const std::vector<uint32_t> members = membersOf(*h);
    if (members.empty()) break;
    for (uint32_t pid : members) {
      // A stop sent while the group held it is still pending: read now, it
      // lands only after the move, too late for any look at the state then.
      const bool stopped = StopPending(pid);
      if (!moveHome(*h, pid, {})) continue;
      if (!stopped || ContinueUntilRunning(pid, kContinueWait))
        out.resumed.push_back(pid);
      else
        out.stopped.push_back(pid);
    }
  }
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Wrapping(fmt::format("remove the frozen group {}", dir), Error::Errno(errno)));
  return out;
}

}  // namespace qvl::platform
