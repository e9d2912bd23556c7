// Who is at the other end of a connection, the admission limits, and the
// tickets with their grants file.
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "apphelp/internal.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/proc.h"

namespace qvl::apphelp {

using nlohmann::json;

namespace {

int64_t bootTime() { return platform::BootTime(paths::DataDir() + "/.boot-time"); }

// How long a minted ticket may wait for its first use. Both prune and authorize compare with ">",
// so a grant without a pid still counts at exactly 120 seconds and is dropped after that.
constexpr auto kUnboundLife = std::chrono::seconds(120);

}  // namespace

// Pids get reused, so the rest of the code names a process by pid and start time together. A start
// time of zero or less is turned into a failure, which leaves 0 free to mean "no start known".
Result<uint64_t> ProcStart(int pid) {
  if (pid <= 0) return Fail("no such process");
  auto rec = platform::ProcessRecord(static_cast<uint32_t>(pid), bootTime());
  if (!rec) return Fail(rec.error());
  if (rec->pid != static_cast<uint32_t>(pid)) return Fail("no such process");
  if (rec->create_time <= 0) return Fail("no such process");
  return static_cast<uint64_t>(rec->create_time);
}

Result<Peer> PeerOf(int fd) {
  // Taken before the process is looked up. The socket only yields a pid, and if that pid has
  // passed to a new process, its start time can lie after this moment: with now at 5,000,000 and a
  // start of 5,000,200 the peer is refused as gone.
  const int64_t now = Now().UnixMicros();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(Error::Errno(errno));
  if (len != sizeof cred) return Fail("no audit token");
  if (cred.pid <= 0) return Fail("no process on the other end");
  Peer p;
  p.UID = cred.uid;
  p.PID = cred.pid;
  auto start = ProcStart(p.PID);
  if (!start || *start == 0 || static_cast<int64_t>(*start) > now) return Fail("the process that connected is gone");
  p.Start = *start;
  // The path is optional: when it can't be read, Exe stays empty and the peer is still returned.
  // SameProgram answers false for an empty path, so such a peer doesn't pass there as the app.
  if (auto exe = platform::ExecutablePath(static_cast<uint32_t>(p.PID))) p.Exe = *exe;
  return p;
}

// Both paths are resolved first, so a symlink and its target count as the same program. The file
// must also be a regular one, owned by root and not writable by group or others: mode 0755 passes,
// while 0775 leaves 0020 after the mask and fails.
bool SameProgram(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a[0] != '/') return false;
  char ra[PATH_MAX], rb[PATH_MAX];
  if (!realpath(a.c_str(), ra) || !realpath(b.c_str(), rb)) return false;
  if (std::string_view(ra) != std::string_view(rb)) return false;
  struct stat st{};
  if (stat(ra, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0022) == 0;
}

// The shape of what NewTicket makes: 32 random bytes at two hex digits each. Uppercase digits are
// turned down.
bool IsTicket(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string NewTicket() {
  uint8_t b[32];
  hooks::RandomBytes(b);
  return Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The grants map and its file are keyed by this hash, so neither holds a ticket that could be
// shown. The hash covers the hex text, not the 32 bytes behind it; changing that would orphan the
// grants already on disk.
std::string TicketKey(std::string_view ticket) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ticket.data()), ticket.size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string GrantsPath() { return JoinPath(paths::AppDir(), "grants.json"); }

// ---- Server: time, processes, programs ----------------------------------------

void Server::logf(const std::string& line) const {
  if (Logf) Logf(line);
}

// Inside the class, Now is the optional hook, so the real clock needs its namespace spelled out.
Time Server::now() const { return Now ? Now() : qvl::Now(); }

// A pid that now belongs to another process has a different start time and counts as dead, as does
// one that can't be looked up.
bool Server::alive(int pid, uint64_t start) const {
  if (Alive) return Alive(pid, start);
  auto s = ProcStart(pid);
  return s && *s == start;
}

bool Server::sameProgram(const std::string& a, const std::string& b) const {
  return SameProgramHook ? SameProgramHook(a, b) : SameProgram(a, b);
}

std::string Server::appExe() const { return AppExe ? AppExe() : std::string(); }

// ---- grants -----------------------------------------------------------------

void Server::load() {
  // The callers hold the grants lock before they come here; load, save and prune don't take it
  // themselves.
  auto& g = s_->grants;
  if (g.loaded) return;
  // Set before the file is read, so a missing or broken file isn't tried again on each call. The
  // map then simply starts empty.
  g.loaded = true;
  g.map.clear();
  if (Grants.empty()) return;
  auto text = ReadFile(Grants);
  if (!text) return;
  json j;
  try {
    j = json::parse(*text);
  } catch (const std::exception&) {
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A bad entry is skipped on its own and the others still load. 64 is the length of a TicketKey
    // in hex.
    if (it.key().size() != 64 || it.value().is_null() || !it.value().is_object()) continue;
    const json& v = it.value();
    Grant gr;
    try {
      if (v.contains("uid") && !v["uid"].is_null()) gr.uid = v["uid"].get<uint32_t>();
      if (v.contains("minted") && v["minted"].is_string()) {
        auto t = Time::ParseRFC3339(v["minted"].get<std::string>());
        if (!t) continue;
        gr.minted = *t;
      }
      if (v.contains("pid") && !v["pid"].is_null()) gr.pid = v["pid"].get<int>();
      if (v.contains("start") && !v["start"].is_null()) gr.start = v["start"].get<uint64_t>();
    } catch (const std::exception&) {
      continue;
    }
    g.map[it.key()] = gr;
  }
  // Grants that went stale while nothing was running are dropped right away, and the file is
  // rewritten only if that removed something.
  if (prune()) save();
}

void Server::save() {
  if (Grants.empty()) return;
  std::string out = "{";
  bool first = true;
  // pid and start are left out while they are 0, which is how an unbound ticket looks on disk. A
  // failed write is only logged: the grants in memory stay in force.
  for (const auto& [key, gr] : s_->grants.map) {  // std::map: keys sorted
    if (!first) out += ",";
    first = false;
    json v = json::object();
    v["uid"] = gr.uid;
    v["minted"] = gr.minted.RFC3339();
    if (gr.pid != 0) v["pid"] = gr.pid;
    if (gr.start != 0) v["start"] = gr.start;
    out += json(key).dump() + ":" + v.dump();
  }
  out += "}";
  if (auto st = MkdirAll(std::string(DirName(Grants)), 0700); !st) {
    logf("app: keeping grants: " + st.error().Text());
    return;
  }
  if (auto st = WriteFileAtomic(Grants, out); !st) logf("app: keeping grants: " + st.error().Text());
}

bool Server::prune() {
  bool removed = false;
  const Time t = now();
  for (auto it = s_->grants.map.begin(); it != s_->grants.map.end();) {
    const Grant& g = it->second;
    // Two rules: an unbound grant ages out, a bound one lives as long as its process. One minted
    // 121 seconds ago with pid 0 goes, while one bound days ago stays if its process still runs.
    const bool stale = g.pid == 0 ? t.Sub(g.minted) > kUnboundLife : !alive(g.pid, g.start);
    if (stale) {
      it = s_->grants.map.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

std::string Server::Mint(uint32_t uid) {
  auto g = s_->lockGrants();
  // Must come before the insert: the first load clears the map and would take the new grant with
  // it.
  load();
  const std::string ticket = NewTicket();
  s_->grants.map[TicketKey(ticket)] = Grant{.uid = uid, .minted = now()};
  prune();
  save();
  return ticket;
}

bool Server::HasApp(uint32_t uid) {
  auto g = s_->lockGrants();
  load();
  for (const auto& [key, gr] : s_->grants.map)
    if (gr.uid == uid && gr.pid != 0 && alive(gr.pid, gr.start)) return true;
  return false;
}

// ---- admission and tickets ---------------------------------------------------

bool Server::isApp(const Peer& p) const {
  if (!AppExe) return false;
  return sameProgram(p.Exe, AppExe());
}

bool Server::bound(const Peer& p) {
  auto g = s_->lockGrants();
  load();
  for (const auto& [key, gr] : s_->grants.map)
    if (gr.pid != 0 && gr.pid == p.PID && gr.start == p.Start && gr.uid == p.UID) return true;
  return false;
}

std::function<void()> Server::admit(const Peer& p, bool& admitted) {
  admitted = false;
  // Worked out before the slots lock is taken, because bound takes the grants lock; the two are
  // not held together here. Root skips the check, as it has its own slots.
  const bool trusted = p.UID != 0 && (bound(p) || isApp(p));
  auto slots = s_->slots.lock();
  auto* self = this;
  // Root, the app and everyone else draw on separate counters, so a crowd of ordinary callers
  // can't use up the places of the other two. The returned function gives the place back and has
  // to run exactly once; a refusal returns an empty one.
  if (p.UID == 0) {
    if (slots->rootOpen >= 8) return {};
    ++slots->rootOpen;
    admitted = true;
    return [self] { --self->s_->slots.lock()->rootOpen; };
  }
  if (trusted) {
    if (slots->grantedOpen >= 16) return {};
    ++slots->grantedOpen;
    admitted = true;
    return [self] { --self->s_->slots.lock()->grantedOpen; };
  }
  if (slots->otherOpen >= 16) return {};
  // With four connections open, a uid is refused its fifth even though the shared counter would
  // still have room for twelve more.
  if (auto it = slots->perUID.find(p.UID); it != slots->perUID.end() && it->second >= 4) return {};
  ++slots->otherOpen;
  ++slots->perUID[p.UID];
  admitted = true;
  const uint32_t uid = p.UID;
  return [self, uid] {
    auto s = self->s_->slots.lock();
    --s->otherOpen;
    // Erased at zero, so the map lists just the uids with a connection open.
    if (auto it = s->perUID.find(uid); it != s->perUID.end() && --it->second <= 0) s->perUID.erase(it);
  };
}

bool Server::authorize(const Peer& p, const std::string& ticket) {
  if (!IsTicket(ticket)) return false;
  auto g = s_->lockGrants();
  load();
  auto it = s_->grants.map.find(TicketKey(ticket));
  if (it == s_->grants.map.end()) return false;
  Grant& gr = it->second;
  if (gr.uid != p.UID || p.PID <= 0 || p.Start == 0) return false;
  // Once bound, a ticket works for that one process alone and no longer ages.
  if (gr.pid != 0) return gr.pid == p.PID && gr.start == p.Start;
  if (now().Sub(gr.minted) > kUnboundLife) {
    s_->grants.map.erase(it);
    save();
    return false;
  }
  // First use: the ticket is tied to the process showing it, provided that process runs the app.
  // Saving at once lets the binding outlive a restart of the server.
  if (sameProgram(p.Exe, appExe())) {
    gr.pid = p.PID;
    gr.start = p.Start;
    save();
    return true;
  }
  logf("app: a ticket for uid " + std::to_string(p.UID) + " was shown by " + p.Exe + " (pid " +
       std::to_string(p.PID) + "), not the app: refused");
  return false;
}

}  // namespace qvl::apphelp
