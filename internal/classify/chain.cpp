#include "classify/chain.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/files.h"
#include "base/guarded.h"
#include "base/hooks.h"
#include "base/text.h"
#include "classify/internal.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace qvl::classify {
namespace detail {

namespace {

constexpr std::array<std::string_view, 8> kSystemPlaces = {
    "/System/", "/usr/bin/", "/usr/sbin/", "/usr/libexec/", "/usr/lib/", "/bin/", "/sbin/", "/Library/Apple/",
};
constexpr std::array<std::string_view, 3> kDownloadParts = {"/Downloads/", "/Desktop/", "/AppTranslocation/"};
constexpr std::array<std::string_view, 5> kDownloadRoots = {
    "/Volumes/", "/private/tmp/", "/tmp/", "/private/var/folders/", "/Users/Shared/",
};

constexpr std::string_view kApple = "Apple";

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The hook is the system's own function, not a test's.
template <typename Sig, typename Fn>
bool holds(const std::function<Sig>& hook, Fn* fn) {
  Fn* const* target = hook.template target<Fn*>();
  return target != nullptr && *target == fn;
}

// A path made absolute against the working folder and cleaned. With no
// working folder a relative path stays relative, and so is vouched for by
// nothing.
std::string absoluteIn(std::string_view path, std::string_view cwd) {
  if (path.starts_with('/')) return paths::Lexical(path);
  if (cwd.empty()) return std::string(path);
  return paths::Lexical(JoinPath(cwd, path));
}

}  // namespace

std::string folderOf(std::string_view path) { return std::string(DirName(path)); }

std::string errorOrUnsigned(const link& l) { return l.sig.Error.empty() ? "unsigned" : l.sig.Error; }

// ---- Places ----------------------------------------------------------------

bool inSystem(std::string_view path) {
  // The volumes mounted under /System/Volumes (the data volume holding every
  // home, Preboot, Update...) are writable: a script in a home reached
  // through the data volume's own path is the person's, not the system's.
  if (path.starts_with("/System/Volumes/")) return false;
  for (auto p : kSystemPlaces)
    if (startsWith(path, p)) return true;
  return false;
}

bool downloaded(std::string_view path) {
  for (auto p : kDownloadParts)
    if (path.find(p) != std::string_view::npos) return true;
  for (auto p : kDownloadRoots)
    if (startsWith(path, p)) return true;
  return false;
}

// ---- Links -----------------------------------------------------------------

bool link::vouched() const { return sig.Valid || rootOnly; }

std::string link::actsAs() const {
  if (kind == kOrdinary) return name;
  if ((kind == kShell || kind == kInterpreter) && code == kCodeScript && (scriptOK || scriptRO))
    return std::string(BaseName(script));
  return "";
}

std::string link::vouchNote() const {
  if (sig.Valid) return "signed by " + sig.Signer;
  if (rootOnly) return "no valid signature, but only an administrator can have put it where it is";
  return errorOrUnsigned(*this);
}

bool scriptVouched(const std::string& script) {
  if (inSystem(script)) return true;
  if (!script.starts_with('/')) return false;
  size_t at = script.rfind(".app/");
  if (at == std::string::npos) return false;
  const std::string bundle = script.substr(0, at + 4);
  std::string_view main = BaseName(bundle);
  main.remove_suffix(4);
  return facts::Verify(JoinPath(JoinPath(JoinPath(bundle, "Contents"), "MacOS"), main)).Valid;
}

bool pathMemo::rootOnly(const std::string& path) {
  for (const auto& [p, yes] : rootOnly_)
    if (p == path) return yes;
  const std::optional<bool> lately = look_ == Look::cheap ? rootOnlyLately(path, at_) : std::nullopt;
  const bool yes = lately ? *lately : facts::RootOnly(path);
  if (look_ == Look::cheap && !lately) keepRootOnly(path, yes, at_);
  rootOnly_.emplace_back(path, yes);
  return yes;
}

namespace {

struct rootOnlyAnswer {
  bool yes = false;
  Time at;
};
Guarded<std::unordered_map<std::string, rootOnlyAnswer>> rootOnlyKept;

bool systemRootOnly() { return holds(facts::RootOnly, &facts::rootOnly); }

}  // namespace

std::optional<bool> rootOnlyLately(const std::string& path, const Time& at) {
  if (!systemRootOnly()) return std::nullopt;
  auto kept = rootOnlyKept.lock();
  auto it = kept->find(path);
  if (it == kept->end()) return std::nullopt;
  const auto age = at.Sub(it->second.at);
  if (age.count() < 0 || age >= kRootOnlyFresh) return std::nullopt;
  return it->second.yes;
}

void keepRootOnly(const std::string& path, bool yes, const Time& at) {
  if (!systemRootOnly()) return;
  std::unordered_map<std::string, rootOnlyAnswer> gone;
  auto kept = rootOnlyKept.lock();
  if (kept->size() >= kRootOnlyMax) gone.swap(*kept);  // freed after the lock
  (*kept)[path] = {yes, at};
}

void forgetRootOnly() {
  std::unordered_map<std::string, rootOnlyAnswer> gone;
  gone.swap(*rootOnlyKept.lock());
}

namespace {

// The image lies where only an administrator can have put it: the cheap
// look's whole vouching, which reads no file and checks no signature.
bool placedByAdmin(const std::string& path, pathMemo& paths) {
  return inSystem(path) || path.starts_with("/Applications/") || paths.rootOnly(path);
}

const std::vector<std::string>& argsOf(procFacts& f) {
  if (!f.args) f.args = facts::Args(f.pid);
  return *f.args;
}
const std::string& cwdOf(procFacts& f) {
  if (!f.cwd) f.cwd = facts::Cwd(f.pid);
  return *f.cwd;
}
const std::string& stdinOf(procFacts& f) {
  if (!f.stdinPath) f.stdinPath = facts::Stdin(f.pid);
  return *f.stdinPath;
}

}  // namespace

link inspect(uint32_t pid, const std::string& image) {
  procFacts f{.pid = pid, .image = image, .tty = facts::TTY(pid)};
  pathMemo paths;
  return inspect(f, Look::full, paths);
}

link inspect(procFacts& f, Look look, pathMemo& paths) {
  const bool cheap = look == Look::cheap;
  link l;
  l.pid = f.pid;
  l.image = f.image;
  l.name = std::string(BaseName(f.image));
  l.kind = kindOf(l.name);
  if (cheap) {
    l.rootOnly = placedByAdmin(f.image, paths);
  } else {
    l.sig = facts::Verify(f.image);
    l.rootOnly = !l.sig.Valid && paths.rootOnly(f.image);
  }
  l.tty = f.tty;
  if (l.kind != kShell && l.kind != kInterpreter) return l;

  const std::vector<std::string>& args = argsOf(f);
  if (args.empty()) return l;

  if (l.kind == kShell) {
    ShellCode sc = shellCode(args);
    l.code = sc.code;
    l.script = std::move(sc.script);
    if (!sc.startup.empty()) {
      // A start-up file the person can change runs before anything else.
      std::string startup = absoluteIn(sc.startup, cwdOf(f));
      if (!paths.rootOnly(startup)) {
        l.code = kCodeScript;
        l.script = std::move(startup);
      }
    }
  } else {
    ScriptCode ic = interpCode(l.name, args, cwdOf(f));
    l.code = ic.code;
    l.script = std::move(ic.script);
  }

  if (l.code == kCodeScript) {
    l.script = absoluteIn(l.script, cwdOf(f));
    // A script inside an application is vouched for by the application's
    // signature, which the cheap look leaves to the decision.
    l.scriptOK = cheap ? inSystem(l.script) : scriptVouched(l.script);
    l.scriptRO = l.scriptOK || paths.rootOnly(l.script);
  } else {
    l.script.clear();
  }
  if (l.code == kCodeStdin) {
    const std::string& in = stdinOf(f);
    if (platform::IsTerminal(in)) l.terminal = in;
  }
  return l;
}

// ---- What the decoy gate saw -----------------------------------------------

namespace {

using seenMap = std::unordered_map<uint32_t, std::shared_ptr<const procFacts>>;

// Two generations: an entry lives until the second turn after it was
// stored. The gate stores while an opener waits in the kernel, so nothing is
// made or freed under the lock: nodes are made before it is taken, and what a
// turn drops is freed after.
struct seenStore {
  seenMap now, before;
  Time turned;
};
Guarded<seenStore> seen;

constexpr size_t kSeenHalf = kSeenMax / 2;

std::shared_ptr<const procFacts> seenIn(const seenStore& s, uint32_t pid) {
  if (auto it = s.now.find(pid); it != s.now.end()) return it->second;
  if (auto it = s.before.find(pid); it != s.before.end()) return it->second;
  return nullptr;
}

// Looks on several threads store what they read with the moment their read
// began, a little out of order: only a clock set back further than that
// turns the store early.
constexpr std::chrono::seconds kSeenOutOfOrder{1};

bool turnDue(const seenStore& s, const Time& at) {
  const auto since = at.Sub(s.turned);
  return s.now.size() >= kSeenHalf || since >= kSeenTurn || since < -kSeenOutOfOrder;
}

// Keeps what the gate read of one process.
void see(procFacts f, const Time& at) {
  if (f.started == 0 || f.image.empty()) return;  // can't be told from a later process with its ID
  bool due = false;
  {
    auto s = seen.lock();
    if (auto it = s->now.find(f.pid);
        it != s->now.end() && it->second->started == f.started && it->second->image == f.image)
      return;  // the first look stands: the parent it saw is the one that started it
    due = turnDue(*s, at);
  }
  seenMap fresh, gone;
  if (due) fresh.reserve(kSeenHalf);
  seenMap one;
  const uint32_t pid = f.pid;
  one.emplace(pid, std::make_shared<const procFacts>(std::move(f)));
  seenMap::node_type node = one.extract(one.begin());
  {
    auto s = seen.lock();
    if (due && turnDue(*s, at)) {
      gone.swap(s->before);
      s->before.swap(s->now);
      s->now.swap(fresh);
      s->turned = at;
    }
    if (s->now.size() < kSeenHalf) {
      auto put = s->now.insert(std::move(node));
      if (!put.inserted) std::swap(put.position->second, put.node.mapped());
      node = std::move(put.node);
    }
  }
}

// The start time, parent and terminal hooks are the system's own, so that
// one look at the process answers all three as they would.
bool liveRecords() {
  return holds(facts::CreateTime, &facts::createTime) && holds(facts::ParentPID, &procinfo::ParentPID) &&
         holds(facts::TTY, &procinfo::TTY);
}

// The process as a chain reads it: as the gate saw it, when the process it
// saw is the one with the ID now or none has the ID, else from the hooks.
procFacts factsOf(uint32_t pid, const std::string* image) {
  const bool oneLook = liveRecords();
  const procinfo::Brief b = oneLook ? procinfo::BriefOf(pid) : procinfo::Brief{.CreateTime = facts::CreateTime(pid)};
  const int64_t started = b.CreateTime;
  std::string live = image != nullptr ? *image : started != 0 ? facts::ImagePath(pid) : std::string();
  if (auto s = seenProcess(pid); s && (started == 0 || started == s->started) && (live.empty() || live == s->image)) {
    procFacts f = *s;
    if (!live.empty()) f.image = std::move(live);
    return f;
  }
  procFacts f{.pid = pid, .started = started, .image = std::move(live)};
  if (f.image.empty() && image == nullptr) f.image = facts::ImagePath(pid);
  if (f.image.empty()) return f;
  f.ppid = oneLook ? b.PPID : facts::ParentPID(pid);
  f.tty = oneLook ? b.TTY : facts::TTY(pid);
  return f;
}

}  // namespace

std::shared_ptr<const procFacts> seenProcess(uint32_t pid) {
  auto s = seen.lock();
  return seenIn(*s, pid);
}

void forgetSeen() {
  seenStore gone;
  auto s = seen.lock();
  std::swap(gone.now, s->now);
  std::swap(gone.before, s->before);
}

size_t seenSize() {
  auto s = seen.lock();
  return s->now.size() + s->before.size();
}

std::vector<link> chain(uint32_t pid, const std::string& image, Look look) {
  std::vector<link> links;
  // One reading of the clock for the whole read: it is taken as one moment.
  const Time at = look == Look::cheap ? Now() : Time{};
  pathMemo paths(look, at);
  while (links.size() < kMaxLinks && pid > 1) {
    procFacts f = factsOf(pid, links.empty() ? &image : nullptr);
    if (f.image.empty()) break;
    links.push_back(inspect(f, look, paths));
    pid = f.ppid;
    if (look == Look::cheap) see(std::move(f), at);
  }
  return links;
}

// ---- Judging ---------------------------------------------------------------

namespace {

origin made(const config::Tier& tier, std::vector<std::string> reasons) {
  origin o;
  o.tier = tier;
  o.reasons = std::move(reasons);
  return o;
}

}  // namespace

std::optional<std::string> criticalFinding(const std::vector<link>& links, const std::optional<npmRun>& run) {
  const link& reader = links.front();
  for (size_t i = 0; i < links.size(); ++i) {
    if (run && run->covers(links, i)) continue;
    const link& l = links[i];
    const std::string lead = i == 0 ? "" : reader.name + " was started by ";
    if (!l.vouched()) {
      if (i == 0)
        return "program with no valid signature (" + errorOrUnsigned(l) + "), running from " + folderOf(l.image) +
               ": typical of stealers";
      return lead + l.image + ", a program with no valid signature (" + errorOrUnsigned(l) + "): what " +
             reader.name + " reads, that program gets";
    }
    if (l.code == kCodeScript && !l.scriptRO) {
      if (i == 0)
        return l.name + " is running " + l.script +
               ", a script in a folder you can write to: typical of stealers hidden in downloads and packages";
      return lead + l.script + " (run by " + l.name + "), a script in a folder you can write to: what " +
             reader.name + " reads, that script gets";
    }
    if (l.code == kCodeStdin && l.terminal.empty())
      return lead + l.name +
             " running commands that were piped into it (the \"curl \u2026 | sh\" way of installing things, or an "
             "AppleScript fed to osascript): nobody vouches for those";
  }
  return std::nullopt;
}

namespace {

// The reader counts as a program of its own (acting as `who`).
origin judgeActor(const link& reader, const std::string& who, const std::string& item) {
  const bool valid = reader.sig.Valid;
  const bool apple = valid && reader.sig.Signer == kApple;
  const bool developer = valid && reader.sig.Signer != kApple;
  origin o;
  if (!item.empty()) {
    o = made(config::kWarn,
             {who + " has no valid signature, but sits where only an administrator can put things: someone installed it "
                    "by hand"});
  } else if (apple && appleService(who) && inSystem(reader.image)) {
    o = made(config::kInfo, {"built-in: macOS background service (" + who +
                                 ": Spotlight, Time Machine, iCloud Drive, Quick Look\u2026)"});
    o.ignored = o.sweeps = true;
    return o;
  } else if (developer && securityProduct(who)) {
    o = made(config::kInfo, {"built-in: antivirus scanner (" + reader.sig.Signer + ")"});
    o.ignored = o.sweeps = true;
    return o;
  } else if (valid && backupTool(who)) {
    o = made(config::kInfo, {who + " is a backup or sync tool: reading everything is its job"});
    o.sweeps = true;
  } else if (valid && fileManager(who) && (developer || inSystem(reader.image))) {
    o = made(config::kInfo, {who + " is a file manager: showing and copying your files is its job"});
    o.sweeps = true;
  } else if (developer && downloaded(reader.image)) {
    o = made(config::kWarn, {who + " is signed, but runs from " + folderOf(reader.image) +
                                 ", where downloads land, rather than from Applications"});
  } else {
    o = made(config::kInfo, {apple ? "part of macOS" : "installed program"});
  }
  o.reasons.push_back(reader.vouchNote());
  return o;
}

}  // namespace

origin judge(const std::vector<link>& links, bool gone) {
  if (links.empty()) return made(config::kWarn, {"QVL couldn't see which program this was"});
  const std::optional<npmRun> run = npmAgentRun(links);
  if (auto finding = criticalFinding(links, run))
    return made(config::kCritical, {*finding, links.front().vouchNote()});
  if (run) return run->origin(links);
  if (auto agent = agentOrigin(links)) return *agent;
  return judgeStarter(links, gone);
}

origin judgeStarter(const std::vector<link>& links, bool gone) {
  const link& reader = links.front();

  // The deciding link: the first that acts as a program of its own, or a
  // shell a person typed at, reached only through tools and shells running
  // code from their command line.
  std::optional<size_t> starter, typedShell;
  bool typedPath = true;
  for (size_t i = 0; i < links.size(); ++i) {
    const link& l = links[i];
    if (!l.actsAs().empty()) {
      starter = i;
      break;
    }
    if (typedPath && l.kind == kShell && l.code == kCodeStdin && !l.terminal.empty()) {
      typedShell = i;
      break;
    }
    if (l.kind == kInterpreter || (l.kind == kShell && l.code != kCodeInline)) typedPath = false;
  }
  const size_t deciding = starter ? *starter : typedShell ? *typedShell : links.size() - 1;
  const std::string top = links.size() == 1 ? "the system" : links.back().name;

  // Something only an administrator can have put there, yet unsigned.
  std::string item;
  for (size_t i = 0; i <= deciding; ++i) {
    const link& l = links[i];
    if (l.rootOnly) {
      item = l.image;
      break;
    }
    if (l.code == kCodeScript && !l.scriptOK) {
      item = l.script;
      break;
    }
  }

  if (const std::string who = reader.actsAs(); !who.empty()) return judgeActor(reader, who, item);

  origin o;
  const std::string note = reader.vouchNote();
  if (gone && links.size() == 1) {
    o = made(config::kWarn,
             {reader.name + " reads whatever it's told to, and it had finished before QVL could see what started it",
              note});
  } else if (typedShell && reader.tty != 0) {
    const link& shell = links[*typedShell];
    o = made(config::kWarn, {reader.name + " was run from a terminal (" + shell.name + " on " + shell.terminal +
                                 "): fine if you typed that yourself, but a script can read your files the same way",
                             note});
    o.sweeps = true;
  } else if (reader.code == kCodeModule || (reader.kind == kInterpreter && reader.code == kCodeInline)) {
    o = made(config::kWarn, {reader.name +
                                 " ran code that isn't in a file QVL can check (an AppleScript or program given on its "
                                 "command line, or a module)",
                             note});
  } else if (starter) {
    const link& s = links[*starter];
    const std::string acts = s.actsAs();
    if (item.empty() && (backupTool(acts) || fileManager(acts)) && s.sig.Valid) {
      o = made(config::kInfo, {reader.name + " was started by " + acts +
                                   ", a backup tool or file manager: reading everything is its job",
                               s.vouchNote()});
      o.sweeps = true;
    } else {
      o = made(config::kWarn, {reader.name + " was started by " + acts +
                                   ", not typed at a terminal: it reads whatever it's told to, so what counts is what "
                                   "told it",
                               note});
    }
  } else {
    o = made(config::kWarn, {reader.name + " was started in the background (by " + top +
                                 "), not typed at a terminal: it reads whatever it's told to",
                             note});
  }
  if (!item.empty()) {
    o.ignored = o.sweeps = false;
    if (o.tier == config::kInfo) o.tier = config::kWarn;
    o.reasons.push_back(item + " has no valid signature, but sits where only an administrator can put things");
  }
  return o;
}

// ---- The judgement cache ---------------------------------------------------

namespace {

Guarded<std::unordered_map<uint32_t, traced>> traces;

// Makes room in a full cache. The running processes are asked outside the
// lock; entries that changed meanwhile are newer and stay.
void evict() {
  struct candidate {
    uint32_t pid;
    int64_t started;
    Time at;
    bool live = false;
  };
  std::vector<candidate> all;
  {
    auto t = traces.lock();
    if (t->size() < kTracesMax) return;
    all.reserve(t->size());
    for (const auto& [pid, entry] : *t) all.push_back({pid, entry.started, entry.at});
  }
  for (candidate& c : all) c.live = c.started != 0 && facts::CreateTime(c.pid) == c.started;
  // Ended processes first, each group oldest first. A running process may
  // end at any moment, and once it and its parents are gone its chain can't
  // be read as well again: its judgement is kept longest.
  std::sort(all.begin(), all.end(), [](const candidate& a, const candidate& b) {
    if (a.live != b.live) return !a.live;
    return a.at.Before(b.at);
  });
  const size_t drop = all.size() - std::min(all.size(), kTracesAfterEvict);
  auto t = traces.lock();
  for (size_t i = 0; i < drop; ++i) {
    auto it = t->find(all[i].pid);
    if (it != t->end() && it->second.at == all[i].at && it->second.started == all[i].started) t->erase(it);
  }
}

}  // namespace

origin trace(const std::string& image, uint32_t pid) {
  const int64_t started = facts::CreateTime(pid);
  {
    auto t = traces.lock();
    if (auto it = t->find(pid); it != t->end() && it->second.image == image) {
      const auto age = Now().Sub(it->second.at);
      const bool fresh = started != 0 ? started == it->second.started && age < kTraceFresh : age < kTraceKeep;
      if (fresh) return it->second.o;
    }
  }
  // A process the gate saw is not gone for its judgement: what started it is
  // known.
  const auto saw = started == 0 ? seenProcess(pid) : nullptr;
  origin o = judge(chain(pid, image), started == 0 && !(saw && saw->image == image));
  const Time now = Now();
  bool full;
  {
    auto t = traces.lock();
    std::erase_if(*t, [&](const auto& kv) { return now.Sub(kv.second.at) > kTraceKeep; });
    full = t->size() >= kTracesMax && !t->contains(pid);
  }
  // A flood of short-lived processes must not grow the cache without end,
  // nor wipe what was seen of a chain while it was alive.
  if (full) evict();
  traces.lock()->insert_or_assign(pid, traced{started, image, now, o});
  return o;
}

void forgetTraces() { traces.lock()->clear(); }

size_t tracesSize() { return traces.lock()->size(); }

bool traceHeld(uint32_t pid) { return traces.lock()->contains(pid); }

// ---- Protected processes ---------------------------------------------------

bool protectedProcess(std::string_view image, Look look) {
  if (image.empty()) return true;
  const std::string_view name = BaseName(image);
  if (!protectedName(name)) return false;
  if (look == Look::cheap) {
    pathMemo paths;
    return placedByAdmin(std::string(image), paths);
  }
  const provenance::Result sig = facts::Verify(std::string(image));
  if (!sig.Valid) return false;
  // The one protected program from outside Apple: a third-party terminal
  // that people use as their main one, so freezing it would stop their work.
  return sig.Signer == kApple || name == "iTerm2";
}

}  // namespace detail

// ---- Places ----------------------------------------------------------------

int Env::locate(std::string_view path) const {
  if (path.empty()) return kPlaceNone;
  if (detail::inSystem(path)) return kPlaceSystem;
  if (path.starts_with("/Applications/")) return kPlaceInstalled;
  if (facts::RootOnly(std::string(path))) return kPlaceInstalled;
  return kPlacePerson;
}

bool facts::rootOnly(const std::string& path) { return provenance::RootOnly(path).first; }

int64_t facts::createTime(uint32_t pid) {
  auto r = procinfo::CreateTime(pid);
  return r ? *r : int64_t{0};
}

std::string facts::resolve(const std::string& path) {
  // A relative path would be taken from this program's working folder, not
  // the examined process's.
  if (!path.starts_with('/')) return path;
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}


// ---- Start-chain judgements -----------------------------------------------

void Remember(uint32_t pid) {
  const std::string image = facts::ImagePath(pid);
  if (!image.empty()) detail::trace(image, pid);
}

// ---- The decoy gate's look -------------------------------------------------

std::string UnvouchedStart(uint32_t pid, const std::string& image) {
  const std::vector<detail::link> links = detail::chain(pid, image, detail::Look::cheap);
  if (links.empty()) return {};  // process 1, or none: no chain of its own
  std::optional<std::string> finding = detail::criticalFinding(links, std::nullopt);
  return finding ? std::move(*finding) : std::string();
}

void ForgetSeen() {
  detail::forgetSeen();
  detail::forgetRootOnly();
}

std::vector<SeenLink> SeenChain(uint32_t pid, int64_t created) {
  std::vector<SeenLink> out;
  while (out.size() < detail::kMaxLinks && pid > 1) {
    const auto f = detail::seenProcess(pid);
    if (!f || (out.empty() && created != 0 && f->started != created)) break;
    out.push_back({pid, f->started, f->image, f->args.value_or(std::vector<std::string>{})});
    pid = f->ppid;
  }
  return out;
}

// ---- Path patterns ---------------------------------------------------------

namespace {

std::string globExpression(std::string_view pattern) {
  std::string re = "(?i)^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      re += ".*";
      ++i;
    } else if (c == '*') {
      re += "[^/]*";
    } else if (c == '?') {
      re += "[^/]";
    } else {
      // Bytes of a character outside ASCII pass through whole, so it matches
      // the same character in the path.
      re += RE2::QuoteMeta(std::string_view(&pattern[i], 1));
    }
  }
  re += "$";
  return re;
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_dot_nl(true);
  re_ = std::make_shared<const RE2>(globExpression(pattern), opts);
}

bool GlobPattern::Match(std::string_view path) const { return re_ && re_->ok() && RE2::PartialMatch(path, *re_); }

bool Glob(std::string_view pattern, std::string_view path) { return GlobPattern(pattern).Match(path); }

// ---- Generalised paths and command lines -----------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every run of digits followed by one or more groups of a separator (".", "-"
// or "_") and digits becomes "*".
std::string generalizeElement(std::string_view el) {
  std::string out;
  size_t i = 0;
  while (i < el.size()) {
    if (!isDigit(el[i])) {
      out += el[i++];
      continue;
    }
    size_t j = i;
    while (j < el.size() && isDigit(el[j])) ++j;
    size_t k = j;
    while (k + 1 < el.size() && (el[k] == '.' || el[k] == '-' || el[k] == '_') && isDigit(el[k + 1])) {
      k += 1;
      while (k < el.size() && isDigit(el[k])) ++k;
    }
    if (k > j) {
      out += '*';
      i = k;
    } else {
      out.append(el.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace

std::string GeneralizePath(std::string_view path) {
  std::vector<std::string> parts = Split(path, "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) parts[i] = generalizeElement(parts[i]);
  return JoinStrings(parts, "/");
}

bool SameCommandLine(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  return !a.empty() && EqualFold(a, b);
}

}  // namespace qvl::classify
