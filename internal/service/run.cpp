// The service's life: Run (root check, crash log, signals, the main task,
// the ready file, the stop budget) and the main task (start-up, main loop,
// stop sequence).
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "alerts/alerts.h"
#include "base/files.h"
#include "base/text.h"
#include "base/hooks.h"
#include "config/state.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "service/server.h"
#include "service/service.h"
#include "service/shield.h"
#include "svcctl/svcctl.h"
#include "watchdog/watchdog.h"

namespace qvl::service {

namespace {

sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

void removeReadiness() {
  unlink(svcctl::ReadyFile().c_str());
  unlink(svcctl::WatchingFile().c_str());
}

// What Run's loop waits on: the signals read and the main task's result.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> signals;
  std::optional<Status> result;
};

}  // namespace

void BlockSignals() {
  const sigset_t set = controlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void LimitOpenFiles() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want = std::min(kOpenFiles, r.rlim_max);
  if (r.rlim_cur == want) return;
  r.rlim_cur = want;
  (void)setrlimit(RLIMIT_NOFILE, &r);
}

Status Run(bool console) {
  if (geteuid() != 0) return Fail(Error::Refusal("the service needs root: it's started by launchd, or with sudo for debugging"));
  // With an allocator arena of their own for each thread (dozens), a burst
  // of catches left well over a hundred megabytes free but held in them;
  // with two for all, a burst of decisions on a machine a flood keeps busy
  // queued for the arenas' locks behind threads the machine had set aside,
  // and fell minutes behind their holds. A few shared arenas keep what a
  // burst frees in few places, and the minute's tick hands it back.
  mallopt(M_ARENA_MAX, kMallocArenas);
  LimitOpenFiles();
  procinfo::SpareOwnChildren = true;
  (void)MkdirAll(paths::DataDir(), 0711);
  if (!console) (void)OpenCrashLog(Version);
  removeReadiness();

  // Signals are read on one task; every other thread has them blocked.
  BlockSignals();
  auto inbox = std::make_shared<Inbox>();
  Task reader("signals", [inbox](std::stop_token st) {
    const sigset_t set = controlSignals();
    const timespec pace{0, 100'000'000};
    while (!st.stop_requested()) {
      const int sig = sigtimedwait(&set, nullptr, &pace);
      if (sig <= 0) continue;
      std::lock_guard g(inbox->mu);
      if (inbox->signals.size() < static_cast<size_t>(kSignalQueue)) inbox->signals.push_back(sig);
      inbox->cv.notify_all();
    }
  });

  auto srv = std::make_unique<server>(console);
  server* s = srv.get();
  auto main = std::make_unique<Task>("main", [s, inbox](std::stop_token) {
    Status r = s->run(s->ctx.get_token());
    std::lock_guard g(inbox->mu);
    inbox->result = std::move(r);
    inbox->cv.notify_all();
  });
  Task readyFile("ready file", [s](std::stop_token st) {
    s->ready.Wait(st, kReadyLimit);
    if (st.stop_requested()) return;
    const std::string path = svcctl::ReadyFile();
    (void)WriteFileAtomic(path, std::to_string(getpid()));
    chmod(path.c_str(), 0644);
  });
  Jobs releases(1, kSignalQueue);

  std::unique_lock g(inbox->mu);
  for (;;) {
    inbox->cv.wait(g, [&] { return !inbox->signals.empty() || inbox->result.has_value(); });
    if (inbox->result) {
      Status r = std::move(*inbox->result);
      g.unlock();
      if (!r) s->logf("service stopped with error: {}", r.error().Text());
      readyFile.Stop();
      removeReadiness();
      s->end();
      return r;
    }
    const int sig = inbox->signals.front();
    inbox->signals.pop_front();
    if (sig == SIGHUP) {
      (void)s->box.PutControl(svcctl::kReload);
    } else if (sig == SIGUSR1) {
      (void)s->box.PutControl(svcctl::kCheck);
    } else if (sig == SIGUSR2) {
      (void)releases.Go("holds", [s] { s->afterRelease(); });
    } else if (sig == SIGTERM || sig == SIGINT) {
      const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
      s->ctx.request_stop();
      const bool returned = inbox->cv.wait_until(g, deadline, [&] { return inbox->result.has_value(); });
      g.unlock();
      readyFile.Stop();
      releases.Stop();
      removeReadiness();
      s->end();
      // An engine call still in hand gets a short grace within the budget;
      // past it the process ends without waiting for it.
      const auto grace = std::min(deadline, std::chrono::steady_clock::now() + kHandoffGrace);
      while (returned && !s->disp->Quiet() && std::chrono::steady_clock::now() < grace)
        std::this_thread::sleep_for(10ms);
      if (!returned || !s->disp->Quiet()) {
        (void)main.release();
        (void)srv.release();
      }
      return Ok();
    }
  }
}

std::map<std::string, std::string> EndedSinceRestart(
    config::State& st, const std::function<bool(uint32_t, int64_t)>& alive,
    const std::function<bool(const std::string& path, const Time& at)>& ranAt) {
  std::map<std::string, std::vector<std::string>> what;
  std::erase_if(st.Frozen, [&](const config::FrozenProcess& f) {
    if (alive(f.PID, f.CreateTime)) return false;
    what[f.AlertID].push_back(fmt::format("the freeze of {} (pid {})", Quote(BaseName(f.Image)), f.PID));
    return true;
  });
  std::erase_if(st.Blocked, [&](const config::BlockedProgram& b) {
    if (ranAt(b.Path, b.Since)) return false;
    what[b.AlertID].push_back(fmt::format("the cut-off of {}", Quote(BaseName(b.Path))));
    return true;
  });
  std::map<std::string, std::string> out;
  for (const auto& [id, ended] : what)
    out[id] = fmt::format("A restart ended {}: what was caught no longer runs, and a new start of it runs freely",
                          JoinStrings(ended, " and "));
  return out;
}

void server::checkInForce() {
  const auto ranAt = [](const std::string& path, const Time& at) {
    for (uint32_t pid : procinfo::RunningImage(path))
      if (auto started = procinfo::StartedAt(pid); started && !started->After(at)) return true;
    return false;
  };
  std::map<std::string, std::string> ended;
  (void)config::UpdateState([&](config::State& st) {
    ended = EndedSinceRestart(st, procinfo::Alive, ranAt);
    return ended.empty() ? Fail("nothing ended") : Ok();
  });
  for (const auto& [id, text] : ended) {
    logf("alert {}: {}", id, text);
    if (id.empty()) continue;
    if (auto r = alerts::Update(id, [&](alerts::Alert& a) { a.AddAction(config::kEnded, nullptr, text); }); !r)
      logf("alert {}: saying what the restart ended: {}", id, r.error().Text());
  }
}

Status server::run(std::stop_token ctx_token) {
  logf("QVL service {} starting (pid {})", Version, getpid());
  // The own-program hashes are made now, off the road of the first catch.
  (void)jobs.Go("own program", [this] { hashOwn(); });
  prepare();
  if (auto st = config::LockDataDir(); !st) logf("restricting the data folder: {}", st.error().Text());
  if (auto st = reload(); !st) return Fail(Error::Wrapping("load config: " + st.error().Text(), st.error()));
  safe("virozurav", [this] { shieldApply(); });
  (void)config::UpdateState([](config::State& st) {
    st.ServiceVersion = Version;
    st.Heartbeat = Now();
    return Ok();
  });
  (void)config::UpdateState([this](config::State& st) {
    resumePending(st, procinfo::Alive);
    return Ok();
  });
  rehold();
  safe("frozen group", [this] { releaseUnrecorded(); });
  safe("what is in force", [this] { checkInForce(); });
  startActivity();

  // The watch's context ends with this task, or with the service's.
  std::stop_callback endChild(ctx_token, [this] { child.request_stop(); });
  std::stop_callback endDispatch(ctx_token, [this] { disp->End(); });
  // A stopping service starts nothing new: the event logger's watch ends
  // with the stop request (nothing it reads is handled past it), so that a
  // logger that ended with everything else at a shutdown is not started
  // again while the stop sequence runs. (Its Close may run twice.)
  std::stop_callback endWatch(ctx_token, [this] {
    if (watchers.es) watchers.es->Close();
  });
  box.Pump([this](detect::Access a) {
    return disp->Push(std::move(a), [this](int64_t n) {
      logf("dropped {} bait events: too many waiting to be handled", n);
    });
  });
  startWatching(child.get_token());
  if (!listening.Wait(ctx_token, kListenWait) && !ctx_token.stop_requested())
    log.Print("event log subscription not ready after 10 s; continuing");
  markReady();
  startAppHelper(ctx_token);
  // The tray comes with later work.
  safe("startup health check", [this] { healthCheck(true); });
  tasks.emplace_back("watchdog", [this](std::stop_token) {
    safe("watchdog", [this] {
      auto r = watchdog::Ensure();
      if (!r) logf("the \"QVL isn't running\" warning: {}", r.error().Text());
      else if (*r) log.Print("the \"QVL isn't running\" warning is in place");
    });
  });
  box.StartTickers(periods[0], periods[1], periods[2]);
  refreshDial(ctx_token);
  startUpdates(ctx_token);
  tasks.emplace_back("ransomware undo", [this, ctx_token](std::stop_token own) {
    std::stop_source either;
    std::stop_callback a(ctx_token, [&] { either.request_stop(); });
    std::stop_callback b(own, [&] { either.request_stop(); });
    undoLoop(either.get_token());
  });

  for (;;) {
    Item it = box.Next();
    switch (it.kind) {
      case Item::Tick30m:
        refreshDial(ctx_token);
        break;
      case Item::Tick60s:
        saveProgress();
        malloc_trim(0);
        safe("holds", [this] { reconcileHolds(); });
        flushDrops();
        publish();
        safe("virozurav", [this] { shieldTick(); });
        safe("activity", [this] { saveActivity(); });
        break;
      case Item::Tick5m:
        safe("health check", [this] { healthCheck(false); });
        safe("learning check", [this] { learningCheck(); });
        safe("app news", [this] { appNewsCheck(); });
        safe("weekly summary", [this] { weeklyCheck(); });
        break;
      case Item::Control:
        if (it.control == svcctl::kReload) {
          if (auto st = reload(); !st) {
            logf("reload: {}", st.error().Text());
          } else {
            log.Print("configuration reloaded");
            safe("virozurav", [this] { shieldApply(); });
            publishSoon();
          }
        }
        if (it.control == svcctl::kReload || it.control == svcctl::kCheck)
          safe("health check", [this] { healthCheck(false); });
        break;
      case Item::Access:
        (void)disp->Push(std::move(it.access), [this](int64_t n) {
          logf("dropped {} bait events: too many waiting to be handled", n);
        });
        break;
      case Item::End:
        stopSequence();
        return Ok();
      case Item::None:
        break;
    }
  }
}

void server::stopSequence() {
  // The decisions in hand end first, while the gate still asks about every
  // read of a decoy: a verdict settles the reads it judged, and no program
  // a decision holds reads what its alert then reports unread. Then the
  // gate: it refuses every read still waiting (and any asked from then on),
  // and what it holds that no decision took is let go; nothing new is held
  // once the deciding ends.
  endDecisions();
  safe("decoy gate", [this] { closeGate(); });
  // The system's DNS goes back first: the steps after it may wait, and when
  // the stop budget runs out the process ends where it is, which must not
  // leave every lookup of the machine pointed at a listener that is gone.
  shieldEnd();
  saveProgress();
  saveActivity();
  stopWatching();
  netOff("the service stopped");
  procinfo::DropHolds(Now().Add(1h), [](const std::string&) { return false; });
  log.Print("service stopping");
  box.StopTickers();
  child.request_stop();
  undoStop();
  // The shield's own tasks (a path check, a download) are waited for last.
  if (shield) shield->Close();
}

void server::endDecisions() {
  disp->End();
  const auto until = std::chrono::steady_clock::now() + kDecisionsGrace;
  while (!disp->Quiet() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  if (!disp->Quiet())
    logf("decisions still running {}s into the stop: the decoy gate refuses the reads they would have judged",
         std::chrono::duration_cast<std::chrono::seconds>(kDecisionsGrace).count());
}

}  // namespace qvl::service
