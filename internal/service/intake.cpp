// The road from the event logger to the engine: the watcher and its
// callbacks, the watch monitor, attribution of an access to the program
// behind it, and the event queue.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/heap.h"
#include "base/hooks.h"
#include "base/text.h"
#include "classify/chain.h"
#include "classify/classifier.h"
#include "config/state.h"
#include "platform/freezer.h"
#include "platform/gate.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"
#include "service/server.h"
#include "service/service.h"
#include "svcctl/svcctl.h"

namespace qvl::service {

namespace {

void writePidFile(const std::string& path) {
  (void)WriteFileAtomic(path, std::to_string(getpid()));
  chmod(path.c_str(), 0644);
}

void remember(const eswatch::Process& p, std::vector<std::string> args = {}, std::string cwd = {},
              std::string in = {}) {
  procinfo::RecentProcess r;
  r.PID = p.PID;
  r.PPID = p.PPID;
  r.Image = p.Image;
  r.Args = std::move(args);
  r.Cwd = std::move(cwd);
  r.Stdin = std::move(in);
  r.Platform = p.Platform;
  r.TeamID = p.TeamID;
  r.SignID = p.SigningID;
  r.CSFlags = p.CSFlags;
  procinfo::Remember(std::move(r));
  // Facts the logger left out are no facts: noted as "no valid signature",
  // they would stand for the file's signature until it changes.
  if (p.SignKnown) provenance::Note(p.Image, p.CSFlags, p.Platform);
}

detect::Op accessOp(eswatch::Op op) {
  switch (op) {
    case eswatch::Op::Delete:
      return detect::Op::Delete;
    case eswatch::Op::Write:
      return detect::Op::Write;
    default:
      return detect::Op::Read;  // a read, and a hard link made to the decoy
  }
}

}  // namespace

void server::prepare() {
  umask(077);
  eswatch::Handlers on;
  on.OnEvent = [this](eswatch::Event e) { onEvent(std::move(e)); };
  on.OnExec = [this](eswatch::Exec x) { onExec(std::move(x)); };
  on.OnStoreOpen = [this](eswatch::Event e) { onStoreOpen(std::move(e)); };
  on.OnLost = [this](Time from, Time to, std::string why) { onLost(from, to, why); };
  on.Logf = [this](fmt::string_view format, fmt::format_args args) { log.Print(fmt::vformat(format, args)); };
  watchers.es = std::make_unique<eswatch::Watcher>(std::move(on), std::make_shared<eswatch::Wake>());
  if (auto f = eswatch::FollowFinder(); f) {
    watchers.finder = std::move(*f);
  } else {
    logf("following Finder's log: {}; copies Finder makes for a script are put down to Finder's helper",
         f.error().Text());
  }
}

void server::baitsChanged(const config::State& st) {
  std::vector<std::string> files;
  for (const auto& [id, b] : st.Baits) {
    if (b.Status == "retired") continue;
    for (const auto& f : b.Files)
      if (f.Audit) files.push_back(f.Path);
  }
  std::optional<platform::OpenGate::Marks> marks;
  if (auto g = gateMu.lock(); *g) marks = (*g)->Sync(files);
  if (watchers.es) watchers.es->Sync(files);
  std::set<std::string> unmarked;
  if (marks)
    for (const auto& [path, why] : marks->unmarked) unmarked.insert(path);
  std::vector<std::string> told;
  {
    auto c = gateCounts.lock();
    c->known = files.size();
    c->marked = marks ? marks->marked : 0;
    // Each file that can't be marked is told once, until it can be.
    if (marks)
      for (const auto& [path, why] : marks->unmarked)
        if (!c->unmarked.contains(path)) told.push_back(fmt::format("{} ({})", Quote(path), why));
    c->unmarked = std::move(unmarked);
  }
  for (const std::string& t : told) logf("decoy gate: can't guard {}: its opener is frozen when the event arrives", t);
  if (marks)
    for (const auto& [path, why] : marks->unremoved)
      logf("decoy gate: couldn't take the mark off {} ({}): its opens still wait on the gate", Quote(path),
           why);
}

void server::startWatching(std::stop_token child_ctx) {
  // The filter's rules do not outlive a restart of the machine; the state
  // says the Mac is still cut off, so it is cut off again.
  if (auto st = config::LoadState(); st && st->Isolation) {
    if (Status s = Isolate(); !s)
      logf("putting the isolation back in place: {}", s.error().Text());
    else
      logf("the Mac is isolated (since {}): put back in place", st->Isolation->Since.RFC3339());
  }
  if (watchers.es) tasks.emplace_back("eslogger", [w = watchers.es.get()](std::stop_token) { w->Run(); });
  openGate();
  tasks.emplace_back("watch monitor", [this, child_ctx](std::stop_token st) {
    Monitor m;
    while (!st.stop_requested() && !child_ctx.stop_requested()) {
      monitorPoll(m, watchState(), Now());
      if (!Task::Wait(st, kMonitorPoll)) break;
    }
  });
}

void server::openGate() {
  // The gate hands its freezes to the engine's decisions; where something
  // else takes the accesses instead, nothing would take them over.
  if (hooks::Handoff) return;
  auto g = platform::OpenGate::Open();
  if (!g) {
    logf("decoy gate: {}; programs are frozen when the file event arrives", g.error().Text());
    return;
  }
  std::shared_ptr<platform::OpenGate> gate = std::move(*g);
  *gateMu.lock() = gate;
  if (auto st = config::LoadState(); st) baitsChanged(*st);
  tasks.emplace_back("decoy gate", [this, gate](std::stop_token st) {
    // A thief waits in its open while this task works: it never waits for a
    // lock of the shared allocator, which a starved thread may hold.
    (void)heap::UseOwn();
    gate->Run(
        st,
        [this](const platform::OpenGate::Asked& asked, const std::string& path) -> platform::OpenGate::Answer {
          platform::OpenGate::Answer answer;
          std::optional<engine::GateHold> held;
          if (asked.use == platform::OpenGate::Use::Open) {
            held = eng.GateOpen(asked.pid, path, asked.kernelSide);
          } else {
            engine::GateReadAnswer r = eng.GateRead(asked.pid, path, asked.kernelSide, asked.ticket);
            answer.deny = r.deny;
            answer.wait = r.wait;
            held = std::move(r.hold);
          }
          if (!held) return answer;
          // Noted before the open is answered, so that the event logger's
          // line of this open (which only comes after) always finds it; handed
          // to the decisions once it is answered: their queue is shared with
          // every worker, and the thief's open waits for nothing it needn't.
          noteGateOpen(held->access);
          // Then the pending record: on the gate's own worker, else (its line
          // full) here.
          answer.after = [this, access = std::move(held->access), record = std::move(held->record)] {
            handGateOpen(access);
            if (!gateRecords.Go("gate record", record)) record();
          };
          return answer;
        },
        [this] {
          // Off the gate's task: letting go of ended holds writes the state.
          (void)gateRecords.Go("gate sweep", [this] {
            for (detect::Access& a : eng.GateSweep()) gateHeld(a);
          });
        },
        1000ms, [this](const std::string& what) { logf("decoy gate: {}", what); });
  });
}

void server::gateHeld(const detect::Access& a) {
  noteGateOpen(a);
  handGateOpen(a);
}

void server::noteGateOpen(const detect::Access& a) {
  const Time now = Now();
  std::map<std::pair<uint32_t, std::string>, Time> full;  // freed outside the lock, as the entry is made
  {
    auto g = gateOpens.lock();
    if (g->size() >= 4096) std::erase_if(*g, [&](const auto& kv) { return now.Sub(kv.second) > kGateJoin; });
    if (g->size() >= 4096) g->swap(full);
  }
  PutOutsideLock(gateOpens, std::pair<uint32_t, std::string>{a.PID, a.Path}, now);
}

void server::handGateOpen(const detect::Access& a) {
  detect::Access copy = a;
  setUser(copy, 0);
  if (enqueue(std::move(copy))) return;
  // Dropped by a full queue: handed on again by the sweep, and meanwhile the
  // event logger's line of the open may come first and be handled.
  std::map<std::pair<uint32_t, std::string>, Time>::node_type gone;
  auto g = gateOpens.lock();
  if (auto it = g->find({a.PID, a.Path}); it != g->end()) gone = g->extract(it);
}

bool server::gateHanded(uint32_t pid, const std::string& path, const Time& at) {
  auto g = gateOpens.lock();
  auto it = g->find({pid, path});
  if (it == g->end()) return false;
  const bool joins = at.IsZero() || at.Sub(it->second) < kGateJoin;
  g->erase(it);
  return joins;
}

void server::releaseUnrecorded() {
  const std::vector<uint32_t> members = platform::FreezerMembers();
  if (members.empty()) return;
  auto st = config::LoadState();
  if (!st) {
    logf("the frozen group holds {} process(es), but QVL's state can't be read to see which are recorded: {}",
         members.size(), st.error().Text());
    return;
  }
  for (uint32_t pid : members) {
    const auto ct = procinfo::CreateTime(pid);
    const bool recorded = std::ranges::any_of(st->Frozen, [&](const config::FrozenProcess& f) {
      return f.PID == pid && (f.CreateTime == 0 || !ct || f.CreateTime == *ct);  // 0: any start time
    });
    if (recorded) continue;
    const auto img = procinfo::ImagePath(pid);
    (void)procinfo::Resume(pid, ct ? *ct : 0);
    logf("let go of {} (pid {}): held in the frozen group, but no record names it (the service ended before it "
         "recorded the hold)",
         Quote(img ? *img : std::string()), pid);
  }
}

void server::SettleReads(const std::vector<uint64_t>& tickets, bool allow) {
  std::shared_ptr<platform::OpenGate> gate = *gateMu.lock();
  if (gate) gate->Settle(tickets, allow);
}

void server::closeGate() {
  // Closed before the holds are let go: the let-go answers the reads it
  // holds by letting them through, and the gate has refused them already.
  std::shared_ptr<platform::OpenGate> gate = *gateMu.lock();
  if (gate) gate->Close();
  eng.GateRelease();
}

void server::stopWatching() {
  if (watchers.es) watchers.es->Close();
  if (watchers.finder) watchers.finder->Close();
}

void server::monitorPoll(Monitor& m, const WatchState& ws, Time now) {
  // A logger that fails (no access, a bad argument) ends within moments; one
  // that ran this long has its marks in place.
  const bool up = watchUp(ws, now);
  if (up && !m.up) {
    log.Print("watching baits with eslogger");
    writePidFile(svcctl::WatchingFile());
    listening.Close();
    (void)jobs.Go("waiting baits", [this] { (void)plantWaiting(); });
    // The health items that depend on the watch say so from now on, not at
    // the next check.
    (void)jobs.Go("watch health", [this] { safe("watch health", [this] { refreshWatchHealth(); }); });
    if (m.downAt) {
      rec.Lost(*m.downAt, now, "eslogger had stopped, and was started again");
      m.downAt.reset();
    }
  } else if (!up && m.up) {
    unlink(svcctl::WatchingFile().c_str());
    m.downAt = now;
  }
  m.up = up;
  if (!up && ws.err && Is(*ws.err, eswatch::ErrNoDiskAccess)) {
    if (m.poll % 100 == 20)
      log.Print("waiting for Full Disk Access (System Settings > Privacy & Security > Full Disk Access: Brisvane)");
    if (!m.waitFrom) m.waitFrom = now;
    if (!m.alerted && now.Sub(*m.waitFrom) > kAccessAlertAfter) {
      m.alerted = true;
      (void)jobs.Go("access alert", [this] {
        eng.SystemAlertReport(
            "audit-disabled", config::Tier("critical"), "QVL can't see the baits: Full Disk Access is off",
            "macOS isn't letting QVL watch files, so nothing that opens a bait is noticed. It happens after an "
            "update while QVL isn't signed by a registered developer yet (macOS takes the new version for another "
            "program), or when the switch was turned off. Open System Settings > Privacy & Security > Full Disk "
            "Access and switch on \"Brisvane\" (if it's on already, switch it off and on again). `sudo qvl doctor "
            "--fix` opens the page.",
            {}, std::nullopt);
      });
    }
  } else if (up) {
    m.waitFrom.reset();
    m.alerted = false;
  }
  ++m.poll;
}

void server::onEvent(eswatch::Event e) {
  remember(e.Proc);
  // The open the gate handed on itself: this line is the same open.
  if (e.Op == eswatch::Op::Read && !e.SecondName && e.Alias.empty() &&
      gateHanded(e.Proc.PID, e.Path, e.At))
    return;
  if (e.Op == eswatch::Op::Link) {
    logf("bait {} was given another name: {}", Quote(e.Path), Quote(e.Alias));
    if (watchers.es) (void)watchers.es->AddAlias(e.Alias, e.Path);
    eng.NoteEvasion(e.Proc.PID, fmt::format("it gave this file a second name ({}, a hard link): a trick to read a "
                                            "file without appearing to",
                                            e.Alias));
  }

  uint32_t pid = e.Proc.PID;
  std::string image = e.Proc.Image;
  std::vector<uint32_t> helpers;
  if (e.Proc.Platform && BaseName(image) == "DesktopServicesHelper") {
    if (auto f = finderSender(e.At)) {
      logf("bait {} was copied by Finder's helper (pid {}) for {} (pid {}), {}", Quote(e.Path), pid,
           Quote(f->image), f->pid, f->how);
      helpers.push_back(pid);
      pid = f->pid;
      image = f->image;
    }
  } else if (!procinfo::Alive(pid, 0)) {
    if (auto a = liveAncestor(pid)) {
      logf("bait {} was opened by {} (pid {}), which had already exited; put down to {} (pid {}), which started it",
           Quote(e.Path), Quote(image), pid, Quote(a->image), a->pid);
      pid = a->pid;
      image = a->image;
    }
  }
  (void)jobs.Go("origin", [pid] { classify::Remember(pid); });

  detect::Access a;
  a.Time = e.At;
  a.Got = e.Got;
  a.Op = accessOp(e.Op);
  a.Path = e.Path;
  a.Alias = e.Alias;
  a.SecondName = e.SecondName;
  a.Link = e.Op == eswatch::Op::Link;
  a.PID = pid;
  // The event's own start time names the process that acted, even once it
  // has exited: its later opens join its incident by it.
  if (pid == e.Proc.PID && !e.Proc.Started.IsZero()) a.CreateTime = e.Proc.Started.UnixMicros();
  a.Image = image;
  a.Helpers = std::move(helpers);
  setUser(a, e.Proc.UID);
  enqueue(std::move(a));
}

void server::setUser(detect::Access& a, uint32_t event_uid) {
  // The process's effective user now; the event's when the process is gone.
  uint32_t uid = event_uid;
  if (auto u = procinfo::UserID(a.PID); u) {
    a.UserID = *u;
    uid = static_cast<uint32_t>(std::strtoul(u->c_str(), nullptr, 10));
  } else {
    a.UserID = std::to_string(event_uid);
  }
  a.User = userName(uid);
}

bool server::enqueue(detect::Access a) {
  const uint32_t pid = a.PID;
  const std::string image = a.Image;
  a.Queued = Now();
  if (box.PutAccess(std::move(a))) return true;
  // A flood must not rotate the evidence out of the log: the first drop is
  // told with its process, the rest are counted and told at most once a
  // minute.
  std::optional<int64_t> due;
  bool first = false;
  {
    auto d = queueDrops.lock();
    first = d->Quiet();
    due = d->Drop(Now());
  }
  if (!due) return false;
  if (first && *due == 1) logf("too many bait opens at once: dropped one by pid {} ({})", pid, Quote(image));
  else logf("too many bait opens at once: dropped {}", *due);
  return false;
}

void server::flushDrops() {
  if (auto due = queueDrops.lock()->Due(Now())) logf("too many bait opens at once: dropped {}", *due);
  disp->Flush([this](int64_t n) { logf("dropped {} bait events: too many waiting to be handled", n); });
}

void server::onExec(eswatch::Exec x) {
  remember(x.Proc, x.Args, x.Cwd, x.Stdin);
  if (!mayBePassword(x)) return;
  traps.Go("password trap", [this, x = std::move(x)](std::stop_token) {
    safe("password trap", [&] { onPassword(x); });
  });
}

void server::onLost(Time from, Time to, const std::string& why) {
  // The watch has logged it; the flight recorder keeps it as a lapse, so
  // that what it says of that span is not taken for all there was.
  lostEvents.fetch_add(1);
  rec.Lost(from, to, "file events were lost: " + why);
}

void server::onStoreOpen(eswatch::Event e) {
  rec.Note(recorder::Open{e.At, e.Path, e.Proc.PID, e.Proc.PPID, e.Proc.Started, e.Proc.Image});
}

std::string server::userName(uint32_t uid) {
  if (auto u = users.lock(); u->contains(uid)) return u->at(uid);
  std::string name = std::to_string(uid);
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name) name = res->pw_name;
  users.lock()->emplace(uid, name);
  return name;
}

std::optional<server::Found> server::finderSender(const Time& at) {
  std::optional<eswatch::Sender> entry;
  std::string how;
  if (watchers.finder) {
    for (int i = 0; i < 10 && !entry; ++i) {
      auto s = watchers.finder->Suspects(at);
      if (!s.empty()) {
        entry = s.front();
        how = "according to Finder's log";
      } else {
        Sleep(10ms);
      }
    }
  }
  if (!entry) {
    // A lone script host is the sender only when it started just before the
    // copy: one that has run for long is no evidence.
    auto hosts = eswatch::RunningScriptHosts();
    if (hosts.size() != 1) return std::nullopt;
    auto started = procinfo::StartedAt(hosts.front().PID);
    if (!started || started->After(at.Add(1s)) || at.Sub(*started) > kScriptHostWindow) return std::nullopt;
    entry = hosts.front();
    how = "the only AppleScript running";
  }
  uint32_t cur = entry->PID;
  std::string image = entry->Image;
  for (int step = 0; step < 8 && classify::ScriptHost(image); ++step) {
    const uint32_t next = (step == 0 && entry->PPID != 0) ? entry->PPID : procinfo::ParentPID(cur);
    if (next < 2) break;
    auto img = procinfo::ImagePath(next);
    if (!img || img->empty()) break;
    cur = next;
    image = *img;
  }
  if (procinfo::Alive(cur, 0)) return Found{cur, image, how};
  return Found{entry->PID, entry->Image, how};
}

std::optional<server::Found> server::liveAncestor(uint32_t pid) {
  uint32_t cur = pid;
  for (int i = 0; i < 8; ++i) {
    const uint32_t parent = procinfo::ParentPID(cur);
    // The service's own line (a parent that started it, such as a keeper or
    // a test harness) is never what opened a decoy.
    if (parent < 2 || (parent != static_cast<uint32_t>(getpid()) && procinfo::OwnLine(parent))) return std::nullopt;
    if (procinfo::Alive(parent, 0)) {
      auto img = procinfo::ImagePath(parent);
      if (!img || img->empty()) return std::nullopt;
      return Found{parent, *img, ""};
    }
    cur = parent;
  }
  return std::nullopt;
}

void server::handoff(const detect::Access& a) {
  if (a.Path.empty()) return;
  if (hooks::Handoff) hooks::Handoff(a);
  else eng.HandleAccess(a);
}

}  // namespace qvl::service
