/*
 * Answers questions about a process from its ID: when it started, who owns it, what it runs and
 * with which arguments, files and relatives. Start time, owner and terminal go through
 * kernelRecord; image, arguments, folder, standard input and parent fall back to a two-minute
 * cache that Remember fills, so a program that has already exited can still be described. Family
 * walks run over a Snap, a table of live processes, and compare start times because process IDs
 * are reused. Open files and connections come from running lsof and parsing its text. The cache is
 * the one piece of state kept between calls here and is reached through its lock.
 */
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/guarded.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "procinfo/internal.h"

namespace qvl::procinfo {

namespace {

// Every process reckons start times from the same boot time, kept beside the
// data files once the system is installed.
int64_t bootTime() { return platform::BootTime(paths::DataDir() + "/.boot-time"); }

// The whole text must be one decimal number: from_chars takes no leading blank and no sign here,
// and the end check refuses trailing characters, so "1000 " fails, as does "4294967296" for its
// size. Trailing text is noticed only after `out` was written, so callers must test the result
// before using the value.
bool parseUint32(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// ---- The recent-process cache ----

constexpr std::chrono::seconds kRecentLife{120};
// Expired entries are swept this often, so that a steady stream of program
// starts holds about two minutes of them rather than growing to the cap.
constexpr std::chrono::seconds kRecentSweep{10};

struct Recents {
  std::unordered_map<uint32_t, RecentProcess> byPID;
  Time swept;
};
using RecentCache = Guarded<Recents>;
// Built on first use, which C++ does just once even when several threads arrive together.
RecentCache& recent() {
  static RecentCache c;
  return c;
}

}  // namespace

// The kernel also answers for a thread's own ID, with a record that names the owning process.
// Asking for thread 501 of process 500 gives a record for 500, and the comparison turns that into
// an error.
Result<platform::ProcRecord> kernelRecord(uint32_t pid) {
  auto r = platform::ProcessRecord(pid, bootTime());
  if (!r) return Fail(Error::Wrapping(fmt::format("process {}: {}", pid, r.error().Text()), r.error()));
  if (r->pid != pid) return Fail(fmt::format("no process {} (the kernel answered for {})", pid, r->pid));
  return r;
}

// A zombie still has a record with its old start time but runs nothing any more. Refusing it here
// makes CreateTime, StartedAt and Alive treat it as gone while its ID is still taken.
Result<int64_t> createTimeOf(const platform::ProcRecord& r) {
  if (r.Zombie()) return Fail(fmt::format("process {} has exited", r.pid));
  return r.create_time;
}

Result<Snap> Snapshot() {
  auto table = platform::ProcessTable(bootTime());
  if (!table) return Fail(table.error());
  Snap snap;
  for (const platform::ProcRecord& r : *table)
    if (!r.Zombie()) snap[r.pid] = Entry{r.pid, r.ppid, r.comm, r.create_time};
  return snap;
}

// Reads only processes whose ID is new to the table. With 10 and 11 in the table and 11 and 12
// listed, 11 is carried over unread, 12 is read and 10 is dropped with the old map. If the listing
// fails, the caller's table stays as it was.
Status refreshSnapshot(Snap& snap) {
  auto pids = platform::ProcessIDs();
  if (!pids) return Fail(pids.error());
  Snap next;
  for (uint32_t pid : *pids) {
    if (auto it = snap.find(pid); it != snap.end()) {
      // The map node itself changes hands, so nothing is copied. From here on `snap` has gaps, so
      // the loop must run through to the assignment below without an early return.
      next.insert(snap.extract(it));
      continue;
    }
    // A process may end between the listing and this read; it is then left out and the refresh
    // goes on.
    if (auto r = platform::ProcessStat(pid, bootTime()); r && !r->Zombie())
      next[pid] = Entry{r->pid, r->ppid, r->comm, r->create_time};
  }
  snap = std::move(next);
  return Ok();
}

Result<int64_t> CreateTime(uint32_t pid) {
  auto r = kernelRecord(pid);
  if (!r) return Fail(r.error());
  return createTimeOf(*r);
}

// Taking off the recorded boot time leaves the time since boot, and adding today's reckoning of it
// gives a time on the present clock. A start at 1000 s with a recorded boot at 900 s and a present
// one at 850 s becomes 950 s.
Result<Time> StartedAt(uint32_t pid) {
  auto ct = CreateTime(pid);
  if (!ct) return Fail(ct.error());
  // A clock set back after the boot time was recorded (a hardware clock
  // kept in local time, a late network sync) would otherwise date a program
  // that started after a copy as having started before it.
  return Time::UnixMicro(*ct - bootTime() + platform::BootTimeNow()).Local();
}

// A create_time of 0 asks only whether a process with this ID runs. Another value must match
// exactly, which tells the process from a later one with the same ID; it has to come from
// CreateTime, as StartedAt may be shifted by a clock step.
bool Alive(uint32_t pid, int64_t create_time) {
  auto ct = CreateTime(pid);
  return ct && (create_time == 0 || *ct == create_time);
}

Result<std::string> ImagePath(uint32_t pid) {
  if (pid == 0) return Fail("the kernel has no executable");
  auto path = platform::ExecutablePath(pid);
  if (!path) {
    auto r = Recent(pid);
    if (!r) return Fail(path.error());
    path = r->Image;
  }
  // Applies to a path from either source, so that success means there is a path.
  if (path->empty()) return Fail(fmt::format("no executable for pid {}", pid));
  return path;
}

// The area holds a 4-byte argument count, the program's path, padding NULs, the arguments and then
// the environment. With count 2 and the strings "/bin/x", "x", "-v", "A=1", the path is skipped,
// "x" and "-v" are taken and `end` points at "A=1".
Result<ParsedArgs> parseProcArgs(std::string_view a) {
  if (a.size() < 4) return Fail("short procargs");
  ParsedArgs p;
  // The lowest byte comes first: 2, 1, 0, 0 gives 2 + 256 = 258. Without the cast to uint8_t a
  // byte of 128 or more could be sign-extended and set all the higher bits.
  for (int i = 0; i < 4; ++i) p.argc |= static_cast<uint32_t>(static_cast<uint8_t>(a[i])) << (8 * i);
  size_t pos = a.find('\0', 4);
  if (pos == std::string_view::npos) return Fail("unreadable procargs");
  while (pos < a.size() && a[pos] == '\0') ++pos;
  // The count is only an upper limit; the end of the area stops the loop too, so a count of
  // 4294967295 over an empty rest ends at once.
  while (p.args.size() < p.argc && pos < a.size()) {
    const size_t z = a.find('\0', pos);
    if (z == std::string_view::npos) {
      p.args.emplace_back(a.substr(pos));
      pos = a.size();
      p.unterminated = true;
      break;
    }
    p.args.emplace_back(a.substr(pos, z - pos));
    pos = z + 1;
  }
  p.end = pos;
  return p;
}

std::vector<std::string> parseEnviron(std::string_view a) {
  auto p = parseProcArgs(a);
  // With fewer arguments than counted, or a last one that lacks its NUL, nobody can tell where the
  // environment begins, so none is returned.
  if (!p || p->args.size() < p->argc || p->unterminated) return {};
  std::vector<std::string> env;
  for (size_t pos = p->end; pos < a.size();) {
    const size_t z = a.find('\0', pos);
    // An empty string ends the environment, and a string without its NUL is dropped because it may
    // be cut short.
    if (z == std::string_view::npos || z == pos) break;
    std::string_view s = a.substr(pos, z - pos);
    if (s.find('=') != std::string_view::npos) env.emplace_back(s);
    pos = z + 1;
  }
  return env;
}

// Secrets are hidden on both ways out: arguments from the kernel are redacted below, cached ones
// were redacted by Remember. An area too short for the count is treated like a failed read and
// sends the question to the cache.
Result<std::vector<std::string>> Args(uint32_t pid) {
  auto area = platform::ProcArgs(pid);
  if (!area || area->size() < 4) {
    if (auto r = Recent(pid); r && !r->Args.empty()) return r->Args;
    if (!area) return Fail(area.error());
    return Fail("no arguments");
  }
  auto p = parseProcArgs(*area);
  if (!p) return Fail(p.error());
  return RedactSecrets(p->args);
}

Result<std::string> CommandLine(uint32_t pid) {
  auto args = Args(pid);
  if (!args) return Fail(args.error());
  return JoinArgs(*args);
}

std::vector<std::string> Environ(uint32_t pid) {
  auto area = platform::ProcArgs(pid);
  return area ? parseEnviron(*area) : std::vector<std::string>{};
}

std::string Cwd(uint32_t pid) {
  if (auto p = platform::WorkingFolder(pid)) return *p;
  if (auto r = Recent(pid)) return r->Cwd;
  return "";
}

std::string Stdin(uint32_t pid) {
  if (auto p = platform::StdinPath(pid)) return *p;
  if (auto r = Recent(pid)) return r->Stdin;
  return "";
}

int64_t TTY(uint32_t pid) {
  auto r = kernelRecord(pid);
  return r && r->tty > 0 ? r->tty : 0;
}

uint32_t ParentPID(uint32_t pid) {
  if (auto r = kernelRecord(pid)) return r->ppid;
  if (auto r = Recent(pid)) return r->PPID;
  return 0;
}

// Gives in one read what CreateTime, ParentPID and TTY give in three, and must turn failures into
// the same values: a zombie keeps its parent but has start time 0, and a gone process has at most
// the parent the cache remembers.
Brief BriefOf(uint32_t pid) {
  // The short record names a thread by its own ID, as if it were a process:
  // such a record is none, as the full one's process ID tells.
  auto r = platform::ProcessStat(pid, bootTime());
  if (!r || r->pid != pid || r->thread) {
    if (auto gone = Recent(pid)) return {.PPID = gone->PPID};
    return {};
  }
  return {.CreateTime = r->Zombie() ? 0 : r->create_time, .PPID = r->ppid, .TTY = r->tty > 0 ? r->tty : 0};
}

// Either ID is enough: a set-user-ID root program started by user 1000 has ruid 1000 but euid 0. A
// process that can't be read counts as elevated, so a failed read doesn't make it look ordinary.
bool Elevated(uint32_t pid) {
  auto r = kernelRecord(pid);
  return !r || r->euid == 0 || r->ruid == 0;
}

bool UserSession(uint32_t pid) {
  auto r = kernelRecord(pid);
  return r && platform::IsPerson(r->euid);
}

Result<std::string> UserID(uint32_t pid) {
  auto r = kernelRecord(pid);
  if (!r) return Fail(r.error());
  return std::to_string(r->euid);
}

std::string Login(uint32_t pid) {
  auto uid = UserID(pid);
  if (!uid) return "";
  // The kernel's login session, inherited from the login that started the
  // process; all ones when the process was never part of one.
  auto text = ReadFile(fmt::format("/proc/{}/sessionid", pid));
  uint32_t session = 0;
  // 4294967295 is a valid uint32 and passes the parser, so the mark for "no session" needs a test
  // of its own.
  if (!text || !parseUint32(TrimSpace(*text), session) || session == UINT32_MAX) return *uid;
  return *uid + "/" + std::to_string(session);
}

bool ServiceAccount(std::string_view uid) {
  uint32_t n = 0;
  return parseUint32(uid, n) && !platform::IsPerson(n);
}

namespace {

// A parent that started after the child it was found for is not its parent:
// the real one exited and its ID was taken again.
bool startedAfter(const Entry& parent, const Entry& child) {
  // A start time of 0 means unknown and speaks against no one; equal times pass too. A parent from
  // 200 with a child from 150 is refused.
  return parent.CreateTime != 0 && child.CreateTime != 0 && child.CreateTime < parent.CreateTime;
}

}  // namespace

// Walks upwards, nearest parent first. A parent ID of 0 ends the chain without an entry; a parent
// that is missing, names itself or started too late ends it with an entry marked Exited.
std::vector<Parent> ParentChain(const Snap& snap, uint32_t pid, int depth) {
  std::vector<Parent> out;
  auto it = snap.find(pid);
  if (it == snap.end()) return out;
  const Entry* child = &it->second;
  // The limit also ends a ring of parents: two entries that name each other and have no known
  // start times would pass every check below.
  while (static_cast<int>(out.size()) < depth) {
    const uint32_t ppid = child->PPID;
    if (ppid == 0) break;
    auto p = snap.find(ppid);
    if (ppid == child->PID || p == snap.end() || startedAfter(p->second, *child)) {
      // Only the ID is filled in, since a lookup by it could describe an unrelated program that
      // has the ID now.
      out.push_back(Parent{.PID = ppid, .Exited = true});
      break;
    }
    Parent entry{.PID = ppid};
    auto image = ImagePath(ppid);
    entry.Image = image ? *image : p->second.Exe;
    entry.CommandLine = CommandLine(ppid).value_or("");
    out.push_back(std::move(entry));
    child = &p->second;
  }
  return out;
}

// Unlike ParentChain, it stops without an entry where the parent can't be confirmed. An empty
// result can also mean that the snapshot failed or lacks the process.
std::vector<Ancestor> Ancestors(uint32_t pid, int depth) {
  std::vector<Ancestor> out;
  auto snap = Snapshot();
  if (!snap) return out;
  auto it = snap->find(pid);
  if (it == snap->end()) return out;
  const Entry* child = &it->second;
  while (static_cast<int>(out.size()) < depth) {
    const uint32_t ppid = child->PPID;
    auto p = snap->find(ppid);
    if (ppid == 0 || ppid == child->PID || p == snap->end() || startedAfter(p->second, *child)) break;
    out.push_back(Ancestor{.PID = ppid, .Image = ImagePath(ppid).value_or(""), .CreateTime = p->second.CreateTime});
    child = &p->second;
  }
  return out;
}

// Puts a process ahead of its children and finishes one child's branch before the next. The root
// need not be in the table: children left by an exited parent are still found through their parent
// ID.
std::vector<uint32_t> Tree(const Snap& snap, uint32_t pid) {
  std::map<uint32_t, std::vector<const Entry*>> children;  // in ascending order of ID
  for (const auto& [id, e] : snap)
    if (e.PPID != e.PID) children[e.PPID].push_back(&e);
  std::vector<uint32_t> out{pid};
  std::set<uint32_t> seen{pid};
  // Depth first without recursion: a hostile chain can be very long.
  struct Frame {
    uint32_t pid;
    size_t next;
  };
  std::vector<Frame> stack{{pid, 0}};
  while (!stack.empty()) {
    // This reference points into the vector, so it must not be used after the pop or push below.
    Frame& f = stack.back();
    auto kids = children.find(f.pid);
    if (kids == children.end() || f.next >= kids->second.size()) {
      stack.pop_back();
      continue;
    }
    const Entry* kid = kids->second[f.next++];
    // Parent IDs can form a ring, such as 10 under 20 and 20 under 10; skipping visited IDs makes
    // the walk end.
    if (seen.count(kid->PID)) continue;
    if (stack.size() > 1) {  // the root's own children are all taken
      auto parent = snap.find(f.pid);
      if (parent != snap.end() && startedAfter(parent->second, *kid)) continue;
    }
    seen.insert(kid->PID);
    out.push_back(kid->PID);
    stack.push_back({kid->PID, 0});
  }
  return out;
}

std::vector<uint32_t> RunningImage(std::string_view path) {
  std::vector<uint32_t> out;
  auto snap = Snapshot();
  if (!snap) return out;
  const std::string_view base = BaseName(path);
  for (const auto& [pid, e] : *snap) {
    // The kernel cuts the short name to 15 characters, so "long-program-name" is known as
    // "long-program-na" and a test for equality would miss it. The full path is read only for
    // names that pass.
    if (!base.starts_with(e.Exe)) continue;
    // Names are case-sensitive here: another file that differs only in case
    // is another program.
    if (auto image = ImagePath(pid); image && *image == path) out.push_back(pid);
  }
  return out;
}

size_t recentSize() { return recent().lock()->byPID.size(); }

void Remember(RecentProcess p) {
  if (p.PID == 0) return;
  const Time now = Now();
  p.at = now;
  p.Args = RedactSecrets(p.Args);
  auto g = recent().lock();
  auto& c = g->byPID;
  const auto sinceSweep = now.Sub(g->swept);
  // The negative case is a clock set back behind the last sweep, which would otherwise put off
  // sweeping until the clock had caught up. At the cap, expired entries go first, and the map is
  // emptied only if that made no room.
  if (sinceSweep >= kRecentSweep || sinceSweep.count() < 0 || c.size() >= kRecentCap) {
    std::erase_if(c, [&](const auto& kv) { return now.Sub(kv.second.at) > kRecentLife; });
    g->swept = now;
  }
  // A flood of starts within the life of an entry must not grow it forever.
  if (c.size() >= kRecentCap) c.clear();
  // The same image under the same ID counts as the same program seen again, so gaps are filled
  // from the old record. Another image inherits nothing.
  if (auto it = c.find(p.PID); it != c.end() && it->second.Image == p.Image) {
    RecentProcess& old = it->second;
    if (p.Args.empty()) p.Args = std::move(old.Args);
    if (p.Cwd.empty()) p.Cwd = std::move(old.Cwd);
    if (p.Stdin.empty()) p.Stdin = std::move(old.Stdin);
    if (p.PPID == 0) p.PPID = old.PPID;
  }
  const uint32_t pid = p.PID;
  c.insert_or_assign(pid, std::move(p));
}

// Checks the age itself, because expired entries stay until the next sweep: 120 s still counts,
// 121 s does not. The result is a copy and stays valid once the lock is released.
std::optional<RecentProcess> Recent(uint32_t pid) {
  auto g = recent().lock();
  auto it = g->byPID.find(pid);
  if (it == g->byPID.end() || Now().Sub(it->second.at) > kRecentLife) return std::nullopt;
  return it->second;
}

// ---- The file lister ----

namespace {

// The parts of a text between runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  std::vector<std::string_view> out;
  for (size_t b = s.find_first_not_of(kBlank); b != std::string_view::npos; b = s.find_first_not_of(kBlank, b)) {
    // The last part may have no blank after it; the minimum then turns npos into the end of the
    // text.
    const size_t e = std::min(s.find_first_of(kBlank, b), s.size());
    out.push_back(s.substr(b, e - b));
    b = e;
  }
  return out;
}

Error exitError(const Output& out) {
  if (out.signal) return Error::New(fmt::format("signal: {}", ToLower(strsignal(out.signal))));
  return Error::New(fmt::format("exit status {}", out.exit_code));
}

// Output of a run that printed something or succeeded; "" for "nothing
// found" (status 1, no output).
Result<std::string> runLsof(std::vector<std::string> args) {
  Command cmd;
  cmd.argv.push_back(platform::Program("/usr/sbin/lsof"));
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  auto out = Run(cmd);
  if (!out) return Fail(out.error());
  // Output wins over the status, since lsof also returns 1 when it could list only part of what
  // was asked.
  if (!out->out.empty() || out->Success()) return std::move(out->out);
  if (out->exit_code == 1) return std::string();
  return Fail(exitError(*out));
}

Result<std::vector<std::string>> lsofFiles(std::vector<std::string> args) {
  auto out = runLsof(std::move(args));
  if (!out) return Fail(out.error());
  return parseLsofFiles(*out);
}

}  // namespace

std::vector<std::string> parseLsofFiles(std::string_view out) {
  std::vector<std::string> files;
  std::string type;
  for (const std::string& line : Split(out, "\n")) {
    if (line.empty()) continue;
    switch (line[0]) {
      case 'f':
        // Without this, a file with no type line would pass as regular because the one before it
        // was.
        type.clear();
        break;
      case 't':
        type = line.substr(1);
        break;
      case 'n':
        if (type == "REG" && line.size() > 1 && line[1] == '/') files.push_back(line.substr(1));
        break;
    }
  }
  return files;
}

std::vector<Conn> parseLsofConns(std::string_view out) {
  std::vector<Conn> conns;
  for (const std::string& line : Split(out, "\n")) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 9 || f[0] == "COMMAND") continue;
    Conn c;
    if (!parseUint32(f[1], c.PID)) continue;
    c.Proto = ToLower(f[7]);
    if (f[4] == "IPv6") c.Proto += "6";
    // The name column may hold blanks itself, so everything from the ninth column on is joined
    // again.
    std::vector<std::string> tail(f.begin() + 8, f.end());
    std::string name = JoinStrings(tail, " ");
    if (size_t paren = name.find(" ("); paren != std::string::npos) {
      std::string_view state = std::string_view(name).substr(paren + 2);
      while (!state.empty() && state.front() == ')') state.remove_prefix(1);
      while (!state.empty() && state.back() == ')') state.remove_suffix(1);
      // Copied before `name` is cut, because `state` is a view into it.
      c.State = std::string(state);
      name.resize(paren);
    }
    if (size_t arrow = name.find("->"); arrow != std::string::npos) {
      c.Local = name.substr(0, arrow);
      c.Remote = name.substr(arrow + 2);
    } else {
      c.Local = name;
    }
    conns.push_back(std::move(c));
  }
  return conns;
}

Result<std::vector<std::string>> OpenFiles(uint32_t pid) {
  return lsofFiles({"-nP", "-a", "-p", std::to_string(pid), "-F", "tn"});
}

Result<std::vector<std::string>> CodeFiles(uint32_t pid) {
  // Code the process mapped is listed as "mem" here, beside its executable
  // ("txt").
  return lsofFiles({"-nP", "-a", "-p", std::to_string(pid), "-d", "txt,mem", "-F", "tn"});
}

Result<std::vector<Conn>> Connections(const std::vector<uint32_t>& pids) {
  if (pids.empty()) return std::vector<Conn>{};
  std::vector<std::string> ids;
  for (uint32_t p : pids) ids.push_back(std::to_string(p));
  // The -a option joins the conditions: without it lsof would list the network files of other
  // processes as well. With -nP addresses and ports stay numbers.
  auto out = runLsof({"-nP", "-a", "-i", "-p", JoinStrings(ids, ",")});
  if (!out) return Fail(out.error());
  return parseLsofConns(*out);
}

std::string WorkingDir(uint32_t) { return ""; }

bool BrowserInstance::Has(uint32_t pid) const {
  for (uint32_t p : PIDs)
    if (p == pid) return true;
  return false;
}

// ---- Browser switches ----

namespace {

// from_chars accepts a minus sign but no plus, so one plus is removed, though not from "+-5",
// which would then pass as -5. "10000" and "-32000" are far off, "9999" is not, and text that is
// no number isn't either.
bool farOff(std::string_view n) {
  n = TrimSpace(n);
  int64_t v = 0;
  if (n.size() > 1 && n[0] == '+' && n[1] != '-') n.remove_prefix(1);
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  return !n.empty() && ec == std::errc() && p == n.data() + n.size() && (v < -9999 || v > 9999);
}

}  // namespace

std::vector<std::string> BrowserFlags(std::string_view command_line) {
  std::vector<std::string> notes;
  auto add = [&](std::string note) {
    for (const auto& n : notes)
      if (n == note) return;
    notes.push_back(std::move(note));
  };
  for (std::string_view field : fields(command_line)) {
    while (!field.empty() && field.front() == '"') field.remove_prefix(1);
    while (!field.empty() && field.back() == '"') field.remove_suffix(1);
    const std::string lower = ToLower(field);
    const size_t eq = lower.find('=');
    // Without an equals sign `eq` is npos and the whole field is the switch. Both views point into
    // `lower`, while the notes quote the field as it was written.
    const std::string_view sw = std::string_view(lower).substr(0, eq);
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(lower).substr(eq + 1);
    if (sw == "-headless" || sw == "--headless") {
      add("--headless (no window at all)");
    } else if (sw == "--window-position") {
      const size_t comma = value.find(',');
      if (comma != std::string_view::npos && (farOff(value.substr(0, comma)) || farOff(value.substr(comma + 1))))
        add(std::string(field) + " (a window placed far off the screen)");
    } else if (sw == "--no-startup-window") {
      add("--no-startup-window (started without a window)");
    } else if (sw == "-remote-debugging-port" || sw == "--remote-debugging-port" || sw == "--remote-debugging-pipe" ||
               sw == "--remote-debugging-address") {
      add(std::string(field) + " (lets another program drive it and read its data)");
    }
  }
  return notes;
}

Result<std::string> FileSHA256(const std::string& path) {
  auto f = paths::OpenRegular(path);
  if (!f) return Fail(f.error());
  return FileSHA256(*f);
}

// Hashes from the descriptor's present position to the end, so a caller that has read from the
// file must first go back to its start.
Result<std::string> FileSHA256(const File& f) {
  const std::string& path = f.Name();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: no digest");
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = read(f.Fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Path("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace qvl::procinfo
