// The service's side of ransomware undo: when copies are kept up, checked
// for vanishing, held and taken after a catch, the tamper alert when undo is
// switched off, and the health line. The undo operations themselves are the
// undo package's.

#include "base/hooks.h"
#include "base/text.h"
#include "service/server.h"

namespace qvl::service {

namespace {

// "2024-03-07 14:05:09", local.
std::string dateTime(const Time& t) {
  const Civil c = t.Local().Fields();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string joinIDs(const std::vector<config::UndoCopy>& v) {
  std::vector<std::string> ids;
  for (const auto& c : v) ids.push_back(c.ID);
  return JoinStrings(ids, ", ");
}

// The undo lock, tried every 200 ms up to `limit`; empty when not had.
std::function<void()> undoLock(std::chrono::milliseconds limit) {
  auto l = undo::Lock(limit);
  return l ? *l : std::function<void()>();
}

}  // namespace

// ---- The schedule ------------------------------------------------------------

UndoSchedule::UndoSchedule(Time start, UndoPeriods p) : p_(p), first_(start.Add(p.first)) {}

// The next tick of a ticker after `now` (ticks missed while busy are dropped).
static Time nextTick(Time tick, Time now, std::chrono::nanoseconds period) {
  while (!now.Before(tick)) tick = tick.Add(period);
  return tick;
}

UndoSchedule::Job UndoSchedule::Due(Time now, bool kicked) {
  if (!started_) {
    if (now.Before(first_)) return None;
    started_ = true;
    maintain_ = now.Add(p_.maintain);
    watch_ = now.Add(p_.watch);
    return Maintain;
  }
  if (!now.Before(maintain_) || kicked) {
    if (!now.Before(maintain_)) maintain_ = nextTick(maintain_, now, p_.maintain);
    return Maintain;
  }
  if (!now.Before(watch_)) {
    watch_ = nextTick(watch_, now, p_.watch);
    return Watch;
  }
  return None;
}

Time UndoSchedule::Next() const {
  if (!started_) return first_;
  return maintain_.Before(watch_) ? maintain_ : watch_;
}

// ---- The loop ----------------------------------------------------------------------

void server::undoKick() {
  {
    std::lock_guard g(undoJobs.kickMu);
    undoJobs.kick = true;
  }
  undoJobs.kickCv.notify_all();
}

bool server::undoKicked() {
  std::lock_guard g(undoJobs.kickMu);
  return std::exchange(undoJobs.kick, false);
}

void server::undoLoop(std::stop_token ctx) {
  // Copies a command left mounted when it was killed (or the Mac went down
  // under it) are unmounted as the service starts.
  if (auto s = undo::SweepMounts(); !s) logf("ransomware undo: {}", s.error().Text());
  if (!undoSys->Supported()) return;
  undo::Logf = [this](const std::string& line) { log.Print(line); };
  // The hook outlives this server: point it back at nothing on the way out.
  struct Unhook {
    ~Unhook() { undo::Logf = [](const std::string&) {}; }
  } unhook;
  UndoSchedule s(Now(), undoPeriods);
  for (;;) {
    const bool first = !s.Started();
    {
      // Waits for the next pass, a kick (only once the first pass is done),
      // or the stop.
      std::unique_lock g(undoJobs.kickMu);
      const auto left = s.Next().Sub(Now());
      if (left > std::chrono::nanoseconds(0))
        undoJobs.kickCv.wait_for(g, ctx, left, [&] { return undoJobs.kick && !first; });
    }
    if (ctx.stop_requested()) {
      // The first pass runs also when the wait was cut short.
      if (first) safe("ransomware undo", [this] { undoMaintain(); });
      return;
    }
    const bool kicked = !first && undoKicked();
    switch (s.Due(Now(), kicked)) {
      case UndoSchedule::Maintain:
        safe("ransomware undo", [this] { undoMaintain(); });
        break;
      case UndoSchedule::Watch:
        safe("ransomware undo tripwire", [this] { undoWatch(); });
        break;
      case UndoSchedule::None:
        break;
    }
  }
}

void server::undoStop() {
  // A copy being taken is finished, however long that takes: it is the copy
  // from just before a catch.
  (void)undoJobs.catches.Stop(std::chrono::hours(24));
}

std::shared_ptr<const config::Config> server::undoCfg() const {
  auto cfg = settings();
  if (!cfg || !cfg->Undo.On) return nullptr;
  return cfg;
}

// ---- Passes ------------------------------------------------------------------------

void server::undoMaintain() {
  auto cfg = settings();
  if (!cfg) return;
  std::lock_guard m(undoJobs.mu);
  auto unlock = undoLock(30s);
  if (!unlock) return;
  const Time now = Now();
  undo::System& sys = *undoSys;
  undoNoticeOff(*cfg);
  if (cfg->Undo.On) {
    (void)undo::Reconcile(sys);
    undoWatchLocked();
    auto p = undo::PruneNow(sys, *cfg, now);
    if (p.Err) logf("ransomware undo: pruning: {}", p.Err->Text());
    else
      for (const auto& d : p.Deleted)
        logf("ransomware undo: deleted QVL's copy {} from {}: {}", d.Copy.ID, dateTime(d.Copy.Created), d.Why);
    if (undo::DueNow(sys, *cfg, now)) undoTake(*cfg, "scheduled");
    undo::NoteDisks(sys, *cfg);
  } else {
    (void)undo::Reconcile(sys);
    auto st = config::LoadState();
    if (st) {
      if (st->Undo && !st->Undo->Copies.empty()) {
        undoWatchLocked();
        auto p = undo::PruneNow(sys, *cfg, now);
        if (!p.Err)
          for (const auto& d : p.Deleted)
            logf("ransomware undo (off): let go of QVL's copy {} from {}: {}", d.Copy.ID, dateTime(d.Copy.Created),
                 d.Why);
        undo::NoteDisks(sys, *cfg);
      } else if (st->Undo && !st->Undo->Storage.empty()) {
        for (const auto& l : undo::PutLimitsBack(sys)) logf("ransomware undo (off): {}", l);
      }
    }
  }
  unlock();
}

void server::undoWatch() {
  if (!settings() || undo::Copies().empty()) return;
  std::unique_lock m(undoJobs.mu, std::try_to_lock);
  if (!m.owns_lock()) return;
  auto unlock = undoLock(0ms);
  if (!unlock) return;
  undoWatchLocked();
  unlock();
}

void server::undoWatchLocked() {
  auto cfg = settings();
  if (!cfg) return;
  auto v = undo::Vanished(*undoSys, *cfg);
  if (v.Copies.empty()) return;
  const char* y = v.Copies.size() == 1 ? "y" : "ies";
  if (v.Evicted)
    logf("ransomware undo: the system removed QVL's cop{} itself (to make room, or a feature update): {}", y,
         joinIDs(v.Copies));
  else
    logf("ransomware undo: QVL's cop{} vanished without QVL: {}", y, joinIDs(v.Copies));
}

void server::undoTake(const config::Config& cfg, const std::string& reason) {
  auto t = undo::Take(*undoSys, cfg, Now());
  for (const auto& c : t.Made) logf("ransomware undo: took a copy ({}): {}", reason, c.ID);
  for (const auto& s : t.Skips) logf("ransomware undo: no copy ({}): {}", reason, s);
  if (t.Err) logf("ransomware undo: copy failed ({}): {}", reason, t.Err->Text());
}

void server::undoNoticeOff(const config::Config& cfg) {
  bool was = false;
  size_t n = 0;
  const bool on = cfg.Undo.On;
  // One update reads and sets the flag, so the alert fires once however
  // many checks run at the same time.
  if (!config::UpdateState([&](config::State& st) -> Status {
        if (!st.Undo) st.Undo = config::UndoState{};
        was = st.Undo->WasOn;
        n = st.Undo->Copies.size();
        st.Undo->WasOn = on;
        return Ok();
      }))
    return;
  if (!was || on) return;
  const auto keep = std::chrono::duration_cast<std::chrono::hours>(undo::PolicyOf(cfg.Undo).Keep).count();
  const int days = static_cast<int>(keep / 24);
  std::string sentence;
  if (n == 0) sentence = "It had no copies yet";
  else if (n == 1)
    sentence = fmt::format("Its copy stays until it's {} days old, so files can still be put back meanwhile", days);
  else
    sentence = fmt::format("Its {} copies stay until they're {} days old", n, days) +
               ", so files can still be put back meanwhile";
  logf("ransomware undo: turned off; {} copies left to age out", n);
  (void)eng.SystemAlertReport(
      "tamper", config::kWarn, "Ransomware undo was turned off",
      fmt::format("QVL takes no new copies of your disk. {}. If you didn't turn it off, something else did: turn it "
                  "back on in Settings › Undo, and check this {}.",
                  sentence, "Mac"),
      {}, std::nullopt);
}

void server::undoOnAlert(const alerts::Alert& a) {
  if (a.Test || a.Tier != config::kCritical || a.Kind == "tamper") return;
  if (!undoJobs.seen.lock()->insert(a.ID).second) return;
  const bool attack = a.Kind == "read" || a.Kind == "write" || a.Kind == "delete";
  if (a.Process && attack && !undo::Copies().empty()) {
    // The program is still there (frozen): its own start dates the attack,
    // so that a copy taken while it ran isn't the one held.
    undo::HoldCopies(a, Now(), undo::ProcessStart);
    logf("ransomware undo: holding QVL's copies from before {} for alert {}", dateTime(a.Time), a.ID);
  }
  auto cfg = undoCfg();
  if (!cfg) return;
  static const std::set<std::string> kCatch = {"read", "miner", "clipper", "elevate", "defender", "password"};
  if (!kCatch.contains(a.Kind)) return;
  const std::string id = a.ID;
  (void)undoJobs.catches.Go("ransomware undo (catch)", [this, cfg, id](std::stop_token) {
    safe("ransomware undo (catch)", [&] {
      std::lock_guard m(undoJobs.mu);
      auto unlock = undoLock(60s);
      if (!unlock) return;
      auto st = config::LoadState();
      if (st && st->Undo && !st->Undo->LastCatchCopy.IsZero() && Now().Sub(st->Undo->LastCatchCopy) < 1h) {
        unlock();
        return;
      }
      (void)config::UpdateState([](config::State& s) -> Status {
        if (!s.Undo) s.Undo = config::UndoState{};
        s.Undo->LastCatchCopy = Now();
        return Ok();
      });
      undoTake(*cfg, "after catch " + id);
      unlock();
    });
  });
}

void server::undoHealth(const std::function<void(std::string_view, bool, std::string_view)>& add) {
  auto cfg = undoCfg();
  if (!cfg) return;
  auto st = config::LoadState();
  const auto s = undo::StatusFrom(*undoSys, cfg.get(), st ? &*st : nullptr, Now());
  if (!s.Supported) add("Ransomware undo", false, s.Why);
  else if (!s.Problem.empty()) add("Ransomware undo", false, s.Problem);
  else if (s.Copies > 0) {
    const Civil c = s.Newest.Local().Fields();
    add("Ransomware undo", true,
        fmt::format("on, {} cop{}, the newest from {:02}:{:02}", s.Copies, s.Copies == 1 ? "y" : "ies", c.hour,
                    c.minute));
  } else {
    add("Ransomware undo", true, "on; the first copy is being taken");
  }
}

}  // namespace qvl::service
