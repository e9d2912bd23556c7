/*
 * Passes work between the service's threads and keeps its stored and published state in step. A
 * latch closes once, a mailbox merges accesses, control codes, timers and a stop request into one
 * stream of items, and a bounded pool runs named jobs. The server joins these to an engine and a
 * dispatcher: reload reads config and state and hands them to the engine, and publishing writes a
 * status summary drawn from both. The hold functions bring process holds in line with the frozen
 * list in the stored state. Shared settings sit behind mu and status writes behind pubMu, taken in
 * the order pubMu, then mu.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "alerts/alerts.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "config/public.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "service/server.h"
#include "service/service.h"

namespace qvl::service {

// ---- Latch ------------------------------------------------------------------

bool Latch::Close() {
  // Only the call that closes the latch gets true, so among racing callers exactly one can act on
  // it.
  std::lock_guard g(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

bool Latch::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

// Returns whether the latch is closed, not why the wait ended: a timeout and a stop on st both
// give false. A latch that is already closed gives true at once, even if st has been stopped.
bool Latch::Wait(std::stop_token st, std::chrono::nanoseconds d) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, st, d, [&] { return closed_; });
}

// ---- Mailbox ------------------------------------------------------------------

Mailbox::Mailbox(std::stop_token ctx)
    : ctx_(ctx), wake_(ctx, std::function<void()>([this] {
                         // Next tests for the stop and starts its wait under this lock. Taking it
                         // here means the notify can't fall between those two steps and leave Next
                         // asleep after a stop.
                         std::lock_guard g(mu_);
                         cv_.notify_all();
                       })) {}

// False means the access was not taken: before the pump is set, because the queue is full;
// afterwards, because the pump itself returned false.
bool Mailbox::PutAccess(detect::Access a) {
  // Once pumping, outside this lock: the pump's queue is ordered and locked
  // on its own, and a caller (the decoy gate, while a thief waits in its
  // open) must not wait here for one that is busy in the pump.
  if (pumping_.load(std::memory_order_acquire)) return pump_(std::move(a));
  std::lock_guard g(mu_);
  // Under the lock, so that accesses keep the order they came in.
  if (pump_) return pump_(std::move(a));
  if (accesses_.size() >= static_cast<size_t>(kEventQueue)) return false;
  accesses_.push_back(std::move(a));
  cv_.notify_one();
  return true;
}

// Hands over what has queued so far, in order, then sends later accesses straight to the pump. The
// lock is held throughout, so a caller that saw pumping_ unset waits in PutAccess, then finds
// pump_ set and lands behind the older accesses.
void Mailbox::Pump(std::function<bool(detect::Access)> pump) {
  std::lock_guard g(mu_);
  if (pump_) return;  // set once, for good: callers use it without the lock
  pump_ = std::move(pump);
  for (detect::Access& a : accesses_) (void)pump_(std::move(a));
  accesses_.clear();
  // Stored last, with release order: whoever reads true without the lock also sees the finished
  // pump_, and the backlog has already gone ahead.
  pumping_.store(true, std::memory_order_release);
}

bool Mailbox::PutControl(int value) {
  std::lock_guard g(mu_);
  if (controls_.size() >= static_cast<size_t>(kControlQueue)) return false;
  controls_.push_back(value);
  cv_.notify_one();
  return true;
}

// Periods must be above zero, as Next steps a due time forward by its period until it passes the
// present. The first ticks come one full period from now, and the notify makes a waiting Next pick
// up the new deadlines.
void Mailbox::StartTickers(std::chrono::nanoseconds t30m, std::chrono::nanoseconds t60s,
                           std::chrono::nanoseconds t5m) {
  std::lock_guard g(mu_);
  const auto now = std::chrono::steady_clock::now();
  period_[0] = t30m, period_[1] = t60s, period_[2] = t5m;
  for (int i = 0; i < 3; ++i) next_[i] = now + period_[i];
  ticking_ = true;
  cv_.notify_one();
}

// Needs no notify: a Next waiting on a deadline wakes when it comes, finds ticking_ unset and goes
// back to waiting without one.
void Mailbox::StopTickers() {
  std::lock_guard g(mu_);
  ticking_ = false;
}

// Blocks until something is ready and returns one item. When several kinds are ready one is picked
// at random, so a steady flow of accesses can't starve the ticks or the stop. End is therefore not
// sure to come first, but it stays ready on every later call.
Item Mailbox::Next() {
  static thread_local std::minstd_rand pick{std::random_device{}()};
  std::unique_lock g(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Room for the most that can be ready at once: End, Access, Control and three ticks.
    Item::Kind ready[6];
    int n = 0;
    if (ctx_.stop_requested()) ready[n++] = Item::End;
    if (!accesses_.empty()) ready[n++] = Item::Access;
    if (!controls_.empty()) ready[n++] = Item::Control;
    if (ticking_) {
      const Item::Kind kinds[3] = {Item::Tick30m, Item::Tick60s, Item::Tick5m};
      for (int i = 0; i < 3; ++i)
        if (now >= next_[i]) ready[n++] = kinds[i];
    }
    if (n > 0) {
      Item it;
      it.kind = ready[n == 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(pick)];
      switch (it.kind) {
        case Item::Access:
          it.access = std::move(accesses_.front());
          accesses_.pop_front();
          break;
        case Item::Control:
          it.control = controls_.front();
          controls_.pop_front();
          break;
        case Item::Tick30m:
        case Item::Tick60s:
        case Item::Tick5m: {
          // With a period of 60s, a tick due at 10:00:00 and taken at 10:03:30 moves next_ to
          // 10:04:00: one tick is delivered for the four that fell due, still on the whole minute.
          const int i = it.kind == Item::Tick30m ? 0 : it.kind == Item::Tick60s ? 1 : 2;
          // Ticks missed while the loop was busy are one tick, and the
          // ticker keeps its pace.
          while (next_[i] <= now) next_[i] += period_[i];
          break;
        }
        default:
          break;
      }
      return it;
    }
    if (ticking_) {
      // Sleeps no longer than the nearest tick; an early wake just goes round the loop and looks
      // again.
      auto wake = std::min({next_[0], next_[1], next_[2]});
      cv_.wait_until(g, wake);
    } else {
      cv_.wait(g);
    }
  }
}

// ---- Jobs ----------------------------------------------------------------------

Jobs::Jobs(size_t workers, size_t line, std::optional<int> nice) : max_(line) {
  for (size_t i = 0; i < workers; ++i)
    workers_.emplace_back(fmt::format("job {}", i), [this, nice](std::stop_token st) {
      // On Linux a thread id given to setpriority changes that thread alone, so the rest of the
      // process keeps its priority.
      if (nice) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), *nice);
      work(st);
    });
}

Jobs::~Jobs() { Stop(); }

// Refuses instead of blocking when the pool is stopped or the line is full. The limit counts
// waiting jobs only, not those a worker has already taken.
bool Jobs::Go(std::string name, std::function<void()> job) {
  std::lock_guard g(mu_);
  if (done_ || line_.size() >= max_) return false;
  line_.emplace_back(std::move(name), std::move(job));
  cv_.notify_one();
  return true;
}

// Waiting jobs are dropped, not run. The lock is let go before the workers are stopped, since each
// needs it to wake and see done_. A second call finds no workers and returns.
void Jobs::Stop() {
  {
    std::lock_guard g(mu_);
    if (done_ && workers_.empty()) return;
    done_ = true;
    line_.clear();
  }
  cv_.notify_all();
  for (auto& w : workers_) w.Stop();
  workers_.clear();
}

void Jobs::work(std::stop_token st) {
  for (;;) {
    std::pair<std::string, std::function<void()>> job;
    {
      std::unique_lock g(mu_);
      cv_.wait(g, st, [&] { return done_ || !line_.empty(); });
      if (done_ || st.stop_requested()) return;
      job = std::move(line_.front());
      line_.pop_front();
    }
    // Run outside the lock, so a long job holds up neither Go nor the other workers.
    Task::Guard(job.first, job.second);
  }
}

// ---- The server ----------------------------------------------------------------

namespace {

// The running executable as an absolute path, "./" dropped.
std::string selfPath() {
  // An unreadable link gives an empty path, which the constructor checks for before it uses the
  // neighbouring program.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return paths::Lexical(p.string());
}

}  // namespace

server::server(bool console)
    : log(paths::LogFile(), logx::kMaxLog, console), eng(*this, static_cast<uint32_t>(getpid()),
          engine::Callbacks{.Touched = [this](const Time& at, bool quiet) { touched(at, quiet); }}) {
  selfExe = selfPath();
  const std::string beside = JoinPath(DirName(selfExe), "brisvc");
  struct stat sb {};
  // With the service at /opt/q/main this picks /opt/q/brisvc if that is a regular file, or a link
  // to one; otherwise the service's own path is used.
  cliExe = (!selfExe.empty() && stat(beside.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) ? beside : selfExe;
  knowOwn();
  disp = std::make_unique<Dispatcher>([this](const detect::Access& a) { handoff(a); },
                                      [this](std::string_view line) { log.Print(line); });
  offerApp = [this](const alerts::Alert& a, const std::function<void(uint32_t)>& fallback) {
    return openApp(a, fallback);
  };
  watchState = [this] {
    WatchState ws;
    if (!watchers.es) return ws;
    auto s = watchers.es->Status();
    ws.running = s.Running;
    ws.since = s.Since;
    ws.err = s.LastErr;
    return ws;
  };
  // These hooks are global and capture this, so the destructor has to clear them before the server
  // is gone.
  config::OnSlowStateLock = [this](std::chrono::nanoseconds held, const std::string& where) {
    // Rounded to whole milliseconds before the division, so 1234.6 ms is logged as 1.235s.
    const auto ms = std::chrono::round<std::chrono::milliseconds>(held);
    logf("state lock held {}s by {}", static_cast<double>(ms.count()) / 1000.0, where);
  };
  config::OnStateRecovered = [this](const std::string& note) {
    logf("QVL's state file was damaged and has been recovered ({}); the damaged file is kept next to it", note);
  };
  qvl::hooks::Panic = [this](std::string_view line) { log.Print(line); };
}

// Order matters: first everything is told to end, then the sources of work are stopped one by one,
// then the engine is closed. The global hooks go last, so that what still runs until then can log
// through them.
server::~server() {
  end();
  jobs.Stop();
  gateRecords.Stop();
  if (disp) disp->Stop();
  tasks.clear();
  stopWatching();
  // The engine's autopsies and looks call back into the server: they end
  // before its members go, which are destroyed before the engine is.
  eng.Close();
  config::OnSlowStateLock = nullptr;
  config::OnStateRecovered = nullptr;
  qvl::hooks::Panic = nullptr;
}

void server::end() {
  ctx.request_stop();
  child.request_stop();
  if (disp) disp->End();
}

// The caller gets a shared, constant snapshot: a reload swaps the pointer and leaves earlier
// snapshots intact. It is null until the first reload has succeeded.
std::shared_ptr<const config::Config> server::settings() const { return mu.lock()->cfg; }

// True at most once per key within span. A refused call doesn't renew the time: with a span of
// 60s, calls at 0s, 50s and 70s give true, false, true.
bool server::once(const std::string& key, std::chrono::nanoseconds span) {
  const Time now = Now();
  auto in = mu.lock();
  auto it = in->said.find(key);
  if (it != in->said.end() && now.Sub(it->second) < span) return false;
  in->said[key] = now;
  return true;
}

void server::safe(std::string_view name, const std::function<void()>& job) { Task::Guard(name, job); }

// Config and state must both load before anything is replaced, so a failure in either leaves the
// running settings as they were. Unreadable secrets are only logged, and empty ones take their
// place.
Status server::reload() {
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  config::Secrets secrets;
  if (auto s = config::LoadSecrets(); s) secrets = std::move(*s);
  else logf("secrets: {}", s.error().Text());
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  auto settings = std::make_shared<const config::Config>(std::move(*cfg));
  {
    auto in = mu.lock();
    in->cfg = settings;
    in->secrets = std::move(secrets);
    // Built from the state only once: later reloads keep the live cache, which refreshDial may be
    // using or have updated since.
    if (!in->dial) in->dial = std::make_shared<notify::DialCache>(st->DialCache);
  }
  eng.Configure(*settings, *st);
  if (auto list = alerts::List(500); list) {
    if (auto closed = closeTrusted(*settings, *st, *list); !closed.empty()) {
      logf("closed {} open alert(s) about programs you've trusted since: [{}]", closed.size(),
           JoinStrings(closed, " "));
      publishSoon();
    }
  }
  baitsChanged(*st);
  syncRecorder(*st);
  if (undoSys->Supported()) undoNoticeOff(*settings);
  undoKick();
  return Ok();
}

// The caller holds pubMu. Without settings nothing is written; with an unreadable state the
// summary is still made, from a null state.
void server::publishLocked() {
  auto cfg = settings();
  if (!cfg) return;
  auto st = config::LoadState();
  const config::State* state = st ? &*st : nullptr;
  const alerts::Tally t = alerts::Summary(state);
  config::Public p = config::MakePublic(*cfg, state, Version, t.Alerts, t.Open.Open);
  p.Waiting = t.Open.Answerable;
  p.CutOff = t.Open.CutOff;
  if (t.Latest) p.Latest = config::PublicAlert{t.Latest->Time, t.Latest->Test, t.Latest->Status == "open"};
  ++publishes;
  if (auto s = config::SavePublic(p); !s) logf("status file: {}", s.error().Text());
}

void server::publish() {
  std::lock_guard g(pubMu);
  publishLocked();
}

// Merges bursts: while one publish is queued, further calls return at once, so three calls before
// the job runs cost one write.
void server::publishSoon() {
  bool expected = false;
  if (!pubQueued.compare_exchange_strong(expected, true)) return;
  const bool queued = jobs.Go("publish", [this] {
    std::lock_guard g(pubMu);
    // Cleared before the state is read. A change that comes during the write can then queue
    // another publish; cleared afterwards, that change could go unpublished.
    pubQueued = false;
    publishLocked();
  });
  // The pool refused the job, so the flag is taken back, or every later call would believe a
  // publish was on its way.
  if (!queued) pubQueued = false;
}

void server::saveProgress() {
  (void)config::UpdateState([](config::State& st) {
    st.Heartbeat = Now();
    return Ok();
  });
}

void server::refreshDial(std::stop_token ctx) {
  config::PhoneConfig phone;
  std::shared_ptr<notify::DialCache> dial;
  {
    // Copies what it needs and lets go of mu before the refresh, so slow lookups don't block users
    // of the settings. The shared pointer keeps the cache alive meanwhile.
    auto in = mu.lock();
    phone = in->secrets.Phone;
    dial = in->dial;
  }
  if (phone.Kind.empty() || !dial) return;
  auto st = config::LoadState();
  if (!st || st->Isolation) return;  // while cut off, the addresses stay as they are
  const notify::Sender sender{.Phone = phone, .Cache = dial.get()};
  dial->Refresh(notify::Context{.Stop = ctx}, sender.Hosts());
  auto snapshot = dial->Snapshot();
  (void)config::UpdateState([&](config::State& s) {
    s.DialCache = std::move(snapshot);
    return Ok();
  });
}

// ---- Process holds ---------------------------------------------------------------

std::string holdKey(uint32_t pid, int64_t create_time) { return procinfo::HoldKey(pid, create_time); }

// Picks the pending processes that are still alive and not also listed as frozen. With A, B and C
// pending, B frozen and C gone, only A is returned. Pid and creation time must both match, since
// the system reuses pids.
std::vector<config::FrozenProcess> letGo(const std::vector<config::FrozenProcess>& pending,
                                         const std::vector<config::FrozenProcess>& frozen,
                                         const std::function<bool(uint32_t, int64_t)>& alive) {
  std::vector<config::FrozenProcess> out;
  for (const auto& p : pending) {
    bool listed = false;
    for (const auto& f : frozen) listed = listed || (f.PID == p.PID && f.CreateTime == p.CreateTime);
    if (!listed && alive(p.PID, p.CreateTime)) out.push_back(p);
  }
  return out;
}

// Frozen processes stay held even if they were pending too. The list is emptied in st alone;
// saving it is up to the caller.
void server::resumePending(config::State& st, const std::function<bool(uint32_t, int64_t)>& alive) {
  for (const auto& p : letGo(st.Pending, st.Frozen, alive)) {
    (void)procinfo::Resume(p.PID, p.CreateTime, p.HomeGroups);
    logf("let go of {} (pid {}): frozen while QVL was deciding about it when the service stopped", Quote(p.Image),
         p.PID);
  }
  st.Pending.clear();
}

void server::rehold() {
  auto st = config::LoadState();
  if (!st) return;
  for (const auto& f : st->Frozen) {
    if (!procinfo::Alive(f.PID, f.CreateTime)) continue;
    if (auto s = procinfo::Hold(f.PID, f.CreateTime); !s) logf("hold pid {}: {}", f.PID, s.error().Text());
  }
}

void server::reconcileHolds() {
  if (procinfo::Held() == 0) return;
  const Time now = Now();
  auto st = config::LoadState();
  // Without the state every hold would look unrecorded, so an unreadable one leaves them all in
  // place.
  if (!st) return;
  std::set<std::string> keys;
  for (const auto& f : st->Frozen) keys.insert(holdKey(f.PID, f.CreateTime));
  const size_t before = procinfo::Held();
  procinfo::DropHolds(now, [&](const std::string& key) { return keys.contains(key); });
  const size_t after = procinfo::Held();
  // The counts are unsigned and new holds may arrive in between, so they are compared before the
  // subtraction.
  if (after < before) logf("let go of {} hold(s) no longer on record", before - after);
}

void server::afterRelease() {
  safe("holds", [this] {
    // What the person let go runs for good: the engine's holds and the
    // reads waiting at the gate follow the state first.
    const Time read = Now();
    if (auto st = config::LoadState()) eng.Answered(*st, read);
    reconcileHolds();
  });
  publish();
}

bool sleep(std::stop_token ctx, std::chrono::nanoseconds d) { return Task::Wait(ctx, d); }

// A watch that runs but started no more than kLoggerUp ago doesn't count as up yet.
bool watchUp(const WatchState& ws, Time now) { return ws.running && now.Sub(ws.since) > kLoggerUp; }

// Checks before each pause and once more after the last, so a zero span still gets one check. Time
// is counted in nominal 200ms steps, not by the clock: a span of 500ms means checks at 0, 200, 400
// and 600ms before it gives up.
bool waitUp(const std::function<WatchState()>& status, std::chrono::nanoseconds span,
            const std::function<void(std::chrono::nanoseconds)>& pause) {
  std::chrono::nanoseconds waited{0};
  for (;;) {
    const WatchState ws = status();
    if (watchUp(ws, Now())) return true;
    if (waited >= span) return false;
    pause(200ms);
    waited += 200ms;
  }
}

}  // namespace qvl::service
