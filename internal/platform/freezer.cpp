#include "platform/freezer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/guarded.h"
#include "platform/platform.h"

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
  const std::string info = readSmall("/proc/self/mountinfo");
  std::optional<Hierarchy> unified, v1;
  size_t at = 0;
  while (at < info.size()) {
    size_t end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    const std::string_view line(info.data() + at, end - at);
    at = end + 1;
    // "<id> <parent> <dev> <root> <mount point> <opts> ... - <fstype> <source> <super opts>"
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> f;
    for (size_t p = 0; p < dash;) {
      size_t q = line.find(' ', p);
      if (q == std::string_view::npos || q > dash) q = dash;
      f.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    if (f.size() < 5 || f[3] != "/") continue;  // a bind of a subgroup is no top
    std::string_view rest = line.substr(dash + 3);
    const size_t sp = rest.find(' ');
    const std::string_view type = rest.substr(0, sp);
    const std::string point = UnescapeMountPath(f[4]);
    if (type == "cgroup2") {
      if (!unified || point == "/sys/fs/cgroup") unified = Hierarchy{point, true};
    } else if (type == "cgroup" && !v1) {
      const std::string_view super = sp == std::string_view::npos ? "" : rest.substr(rest.rfind(' ') + 1);
      for (size_t p = 0; p <= super.size();) {
        size_t q = super.find(',', p);
        if (q == std::string_view::npos) q = super.size();
        if (super.substr(p, q - p) == "freezer") v1 = Hierarchy{point, false};
        p = q + 1;
      }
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

// The group the process sits in within the hierarchy, relative to its top.
std::optional<std::string> groupOf(const Hierarchy& h, uint32_t pid) {
  const std::string text = readSmall(fmt::format("/proc/{}/cgroup", pid));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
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
    if (match) return std::string(line.substr(c2 + 1));
  }
  return std::nullopt;
}

std::string frozenGroup() { return "/" + FreezerGroupName(); }

bool plainName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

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

// Moves a member out of the frozen group: to `from` when known, else its
// parent's group (after a restart of the service nothing says where it came
// from, and the parent's group is the likeliest home), else the top.
Status moveHome(const Hierarchy& h, uint32_t pid, const std::optional<std::string>& from) {
  std::vector<std::string> tries;
  if (from) tries.push_back(*from);
  if (std::string ppid = readSmall(fmt::format("/proc/{}/stat", pid)); !ppid.empty()) {
    const size_t paren = ppid.rfind(')');
    if (paren != std::string::npos) {
      unsigned parent = 0;
      if (std::sscanf(ppid.c_str() + paren + 1, " %*c %u", &parent) == 1 && parent > 0)
        if (auto g = groupOf(h, parent); g && *g != frozenGroup()) tries.push_back(*g);
    }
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

std::string UnescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string DefaultFreezerGroup() {
  const char* v = getenv("QVL_FREEZER_GROUP");
  return v && plainName(v) ? std::string(v) : std::string("qvl.frozen");
}

Status HoldInFreezer(uint32_t pid, bool wait) {
  const auto& h = hierarchy();
  if (!h) return Fail("no process freezer is mounted");
  const auto from = groupOf(*h, pid);
  if (!from) return Fail(fmt::format("pid {} is gone", pid));
  if (*from == frozenGroup()) return Ok();
  if (Status st = ensureGroup(*h); !st) return st;
  {
    auto m = origins().lock();
    if (m->size() > 4096) m->clear();
    (*m)[pid] = *from;
  }
  if (Status st = moveTo(*h, frozenGroup(), pid); !st) {
    // The group may have been thawed or removed by hand: made again once.
    if (Status again = ensureGroup(*h); !again) return st;
    if (Status again = moveTo(*h, frozenGroup(), pid); !again) return again;
  }
  if (wait) waitFrozen(*h, std::chrono::milliseconds(100));
  return Ok();
}

Status LetOutOfFreezer(uint32_t pid) {
  const auto& h = hierarchy();
  if (!h) return Ok();
  const auto now = groupOf(*h, pid);
  std::optional<std::string> from;
  {
    auto m = origins().lock();
    if (auto it = m->find(pid); it != m->end()) {
      from = it->second;
      m->erase(it);
    }
  }
  if (!now || *now != frozenGroup()) return Ok();
  return moveHome(*h, pid, from);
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

Result<std::vector<uint32_t>> RemoveFreezer() {
  const auto& h = hierarchy();
  if (!h) return std::vector<uint32_t>{};
  const std::string dir = h->mount + frozenGroup();
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return std::vector<uint32_t>{};
  std::vector<uint32_t> out;
  // A member forked while the others are moved out is born in the group:
  // a few passes until it is empty.
  for (int pass = 0; pass < 8; ++pass) {
    const std::vector<uint32_t> members = membersOf(*h);
    if (members.empty()) break;
    for (uint32_t pid : members) {
      if (!moveHome(*h, pid, std::nullopt)) continue;
      origins().lock()->erase(pid);
      const std::string stat_text = readSmall(fmt::format("/proc/{}/stat", pid));
      const size_t paren = stat_text.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat_text.size() &&
          (stat_text[paren + 2] == 'T' || stat_text[paren + 2] == 't'))
        kill(static_cast<pid_t>(pid), SIGCONT);
      out.push_back(pid);
    }
  }
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Wrapping(fmt::format("remove the frozen group {}", dir), Error::Errno(errno)));
  return out;
}

}  // namespace qvl::platform
