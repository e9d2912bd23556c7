// The service's side of the DNS shield (see shield.h).
#include "service/shield.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/hooks.h"
#include "base/text.h"
#include "platform/platform.h"
#include "notify/notify.h"
#include "service/server.h"

namespace qvl::service {

using namespace std::chrono_literals;
namespace vz = virozurav;

namespace {

// "[a b]": a list as the log shows it.
template <class T, class F>
std::string listForm(const std::vector<T>& items, F text) {
  std::vector<std::string> parts;
  for (const auto& i : items) parts.push_back(text(i));
  return "[" + JoinStrings(parts, " ") + "]";
}
std::string servers(const std::vector<vz::AddrPort>& a) {
  return listForm(a, [](const vz::AddrPort& p) { return p.String(); });
}
std::string errText(const Error* e) { return e ? e->Text() : "<nil>"; }

// The system's own resolver through getent, within 5 s.
Result<std::vector<std::string>> systemLookup(const std::string& name) {
  auto out = Run(Command{.argv = {platform::Program("/usr/bin/getent"), "ahostsv4", name}, .timeout = 5s});
  if (!out) return Fail(out.error());
  if (out->timed_out) return Fail("lookup " + name + ": i/o timeout");
  if (!out->Success()) return Fail("lookup " + name + ": no such host");
  std::vector<std::string> addrs;
  for (const auto& line : Split(out->out, "\n")) {
    const std::string a(TrimSpace(line.substr(0, line.find(' '))));
    if (!a.empty() && std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  return addrs;
}

// Waits in real time (the watcher's pace is not the test clock's): true when
// the whole time passed.
bool waitReal(std::stop_token st, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Nothing notifies cv and the predicate stays false, so the wait ends when the time runs out or,
  // at once, when st is stopped.
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace

// Gives lookup, log and once a default, because they are called without a test. settings, protect
// and wanted may stay empty; their callers check first.
Shield::Shield(Deps d) : d_(std::move(d)) {
  if (!d_.lookup) d_.lookup = systemLookup;
  if (!d_.log) d_.log = [](const std::string&) {};
  if (!d_.once) d_.once = [](const std::string&, std::chrono::nanoseconds) { return true; };
}

Shield::~Shield() { Close(); }

void Shield::Close() {
  {
    // The lock is released before tasks_.Stop: the watcher, checkPath and a download's Apply all
    // take mu_, so waiting for them with it held would hang until kCloseWait ran out.
    std::lock_guard l(mu_);
    stopWatchingLocked();
  }
  // A path check can't be cut short (its lookups have their own 5 s limit):
  // it gets the time its three tries may take.
  (void)tasks_.Stop(kCloseWait);
}

void Shield::stopWatchingLocked() {
  if (!watching_) return;
  watchStop_.request_stop();
  // A requested stop can't be taken back, so the next watcher needs a fresh source. The old
  // watcher holds a token of the old source and still sees its stop.
  watchStop_ = std::stop_source();
  watching_ = false;
}

bool Shield::dnsNeeded() {
  auto cfg = d_.settings ? d_.settings() : nullptr;
  return cfg && cfg->VirOzurav.On && d_.supported();
}

// May be called again with the same settings: the resolver and the watcher are started once, and
// the lists are read again only after a change. engageLocked comes last because it judges the
// listener, the block set and the DNS servers that the steps before it put in place.
void Shield::Apply(const config::Config& cfg) {
  const auto& v = cfg.VirOzurav;
  // Warms the system's resolver list, cached for a second, before the lock.
  if (v.On) (void)d_.conflict();
  std::lock_guard l(mu_);
  const auto cats = vz::NormalizeCategories(v.Categories);
  if (!v.On || !d_.supported() || cats.empty()) {
    shieldOffLocked("off");
    // On without a usable category filters nothing, yet the listener stays open; with no resolver
    // published, Handle refuses what arrives.
    Listen(v.On && d_.supported());
    return;
  }
  if (!resolver_) {
    vz::Logf = [log = d_.log](std::string_view line) { log(std::string(line)); };
    resolver_ = std::make_shared<vz::Resolver>(d_.addr);
    // A failed discovery isn't fatal: engageLocked then stays out for want of a DNS server, and a
    // later pass of the watcher can fill it in.
    if (auto found = d_.discover()) resolver_->SetUpstreams(found->Default, found->ByDomain);
    std::error_code ec;
    if (std::filesystem::exists(vz::StatsFile(), ec)) resolver_->stats.Restore(vz::LoadStats());
  }
  published_.store(resolver_);
  std::error_code ec;
  // Comes after the restore above, so that restored statistics are cleared too. Removing the
  // marker keeps the next Apply from clearing again.
  if (std::filesystem::exists(vz::ForgetFile(), ec)) {
    resolver_->stats.Clear();
    std::filesystem::remove(vz::ForgetFile(), ec);
    saveStatsLocked();
  }
  resolver_->SetOn(true);
  resolver_->SetAllow(v.Allow);
  resolver_->SetPausedUntil(v.PausedUntil.IsZero() ? 0 : v.PausedUntil.UnixSec());
  if (d_.protect) vz::Protect(d_.protect());
  const std::string stamp = vz::ListsStamp(cats);
  if (cats != appliedCats_ || stamp != appliedStamp_ || !resolver_->CurrentSet()) {
    auto loaded = vz::LoadSet(cats);
    auto set = std::make_shared<const vz::Set>(std::move(loaded.set));
    resolver_->SetSet(set);
    appliedCats_ = cats;
    appliedStamp_ = stamp;
    d_.log(fmt::format("virozurav: {} names blocked ({}); {:.1f} MB", set->Len(),
                       listForm(cats, [](const std::string& s) { return s; }), static_cast<double>(set->Bytes()) / 1e6));
  }
  fetchLists(cats);
  if (!watching_) {
    watching_ = true;
    (void)tasks_.Go("virozurav upstreams", [this, own = watchStop_.get_token()](std::stop_token group) {
      // Ends on whichever stop comes first. A stop_callback built after its stop was requested
      // runs at once, so an early stop isn't missed.
      std::stop_source either;
      std::stop_callback a(group, [&] { either.request_stop(); });
      std::stop_callback b(own, [&] { either.request_stop(); });
      watchUpstreams(either.get_token());
    });
  }
  engageLocked(Listen(true));
}

// Needs mu_ and a resolver. The first obstacle found becomes the reason for disengageLocked. Only
// a conflict sets stoodBack_, which lets the watcher switch back in once the other program is
// gone.
void Shield::engageLocked(const std::string& at) {
  stoodBack_ = false;
  const auto ups = resolver_->CurrentUpstreams();
  const auto set = resolver_->CurrentSet();
  std::string why;
  if (at.empty()) {
    // Taken with mu_ held: the order is mu_, then listenMu_. Neither Listen nor At takes mu_,
    // which keeps it that way.
    std::lock_guard l(listenMu_);
    why = "its DNS listener couldn't start on " + d_.addr + " port 53 (" + listenErr_ + ")";
  } else if (!set || set->Len() == 0) {
    why = "its block lists aren't downloaded yet";
  } else if (!ups || ups->Default.empty()) {
    why = "no DNS server is known for this network yet";
  } else if (Now().Before(retryAt_)) {
    const Civil c = retryAt_.Local().Fields();
    why = fmt::format("lookups through the system didn't reach it; it tries again at {:02}:{:02}", c.hour, c.minute);
  } else if (auto other = d_.conflict(); !other.empty()) {
    why = other;
    stoodBack_ = true;
  }
  if (!why.empty()) {
    disengageLocked(why);
    return;
  }
  std::vector<std::string> ips;
  for (const auto& a : ups->Default) ips.push_back(a.ip);
  auto started = d_.engage(ips);
  if (!started) {
    disengageLocked("couldn't switch it on: " + started.error().Text());
    return;
  }
  // After a new switch-over older path results mean nothing: the zero lastPath_ makes the check
  // below due.
  if (*started || !engaged_) {
    d_.log("virozurav: lookups now go through VirOzurav (then to " + servers(ups->Default) + ")");
    lastPath_ = Time();
  }
  engaged_ = true;
  lastReason_.clear();
  // A pass counts for five minutes: after one at 12:00, a call at 12:04 starts no check and one at
  // 12:05 does. After a failure the next call starts one again.
  const bool recentPass = pathPassed_ && !lastPath_.IsZero() && Now().Sub(lastPath_) < 5min;
  // checkPath clears pathRunning_ under mu_, which is held here, so even a check that ends quickly
  // can't have its false overwritten by this assignment.
  if (!pathRunning_ && !recentPass)
    pathRunning_ = tasks_.Go("virozurav path check", [this](std::stop_token) { checkPath(); });
}

void Shield::disengageLocked(const std::string& why) {
  // A reason repeated in a row is logged once; the limiter also holds a reason that alternates
  // with others to once an hour.
  if (why != lastReason_ && d_.once("virozurav-why|" + why, 1h)) d_.log("virozurav: not filtering: " + why);
  lastReason_ = why;
  auto r = d_.disengage();
  if (!r || *r) d_.log("virozurav: lookups go straight to this PC's DNS servers again (" + errText(r ? nullptr : &r.error()) + ")");
  engaged_ = false;
}

// The system's DNS is switched back before the resolver is dropped, since Handle refuses queries
// from then on. Forgetting the applied categories and stamp makes the next Apply read the lists
// anew.
void Shield::shieldOffLocked(const std::string& why) {
  stopWatchingLocked();
  lastReason_ = why;
  auto r = d_.disengage();
  if (!r || *r) d_.log("virozurav: switched out (" + errText(r ? nullptr : &r.error()) + ")");
  engaged_ = false;
  if (resolver_) {
    resolver_->SetOn(false);
    saveStatsLocked();
    resolver_.reset();
    published_.store(nullptr);
    appliedCats_.clear();
    appliedStamp_.clear();
    d_.log("virozurav: off");
  }
}

// Unlike shieldOffLocked, this leaves the resolver published, so queries that arrive before the
// listener closes are still handled.
void Shield::Stop() {
  std::lock_guard l(mu_);
  stopWatchingLocked();
  auto r = d_.disengage();
  if (!r || *r) d_.log("virozurav: switched out as the service stops (" + errText(r ? nullptr : &r.error()) + ")");
  engaged_ = false;
  saveStatsLocked();
}

std::string Shield::Listen(bool on) {
  if (on) {
    std::lock_guard l(listenMu_);
    if (!listener_) {
      auto s = std::make_unique<vz::Server>(d_.addr, d_.port, [this](auto ctx, vz::View q, bool tcp, vz::Reply done) {
        Handle(ctx, q, tcp, std::move(done));
      });
      if (auto st = s->Start(); !st) {
        // Apply tries again at each call, so a failure is logged only when its text changes.
        // engageLocked quotes the kept text in its reason.
        if (st.error().Text() != listenErr_)
          d_.log(fmt::format("DNS listener on {} port 53: {}", d_.addr, st.error().Text()));
        listenErr_ = st.error().Text();
        return "";
      }
      listener_ = std::move(s);
      listenErr_.clear();
      d_.log("DNS listener on " + listener_->Addr()->String());
    }
    return listener_->Addr() ? listener_->Addr()->String() : "";
  }
  std::unique_ptr<vz::Server> was;
  {
    std::lock_guard l(listenMu_);
    // Only the hand-over is done under the lock; the server stops outside it, so At() needn't wait
    // for that.
    was = std::move(listener_);
  }
  std::string at;
  if (was) {
    at = was->Addr() ? was->Addr()->String() : d_.addr;
    was->Stop();
    d_.log("DNS listener on " + at + ": closed");
  }
  // Runs with or without a listener. The release is logged only when there was none, as the
  // closing line above covers the usual case.
  auto released = vz::ReleaseAddr(d_.addr);
  if (!released) d_.log("virozurav: " + released.error().Text());
  else if (*released && !was)
    d_.log("virozurav: took " + d_.addr + " off the loopback interface (left by an earlier run)");
  return "";
}

std::string Shield::At() {
  std::lock_guard l(listenMu_);
  return listener_ && listener_->Addr() ? listener_->Addr()->String() : "";
}

void Shield::Handle(const vz::ContextPtr& ctx, vz::View query, bool tcp, vz::Reply done) {
  // Takes no mu_, so queries don't wait while Apply reads lists. The loaded pointer keeps the
  // resolver alive for this call even if shieldOffLocked drops it meanwhile.
  if (auto r = published_.load()) {
    r->Handle(ctx, query, tcp, std::move(done));
    return;
  }
  done(vz::detail::Refuse(query));
}

// Passes when the system's answer for SelfCheckName contains the shield's own address. mu_ is
// taken after the tries, so slow lookups don't hold up Apply or Health.
void Shield::checkPath() {
  bool passed = false;
  std::vector<std::string> answers;
  std::optional<Error> lastErr;
  for (int i = 0; i < 3 && !passed; ++i) {
    // With the default lookup the worst case is three tries of 5 s and two pauses of 1 s: 17 s,
    // within the 20 s of kCloseWait.
    if (i > 0) Sleep(1s);
    auto got = d_.lookup(std::string(vz::SelfCheckName));
    if (!got) {
      lastErr = got.error();
      answers.clear();
      continue;
    }
    lastErr.reset();
    answers = *got;
    passed = std::find(answers.begin(), answers.end(), d_.addr) != answers.end();
  }
  std::lock_guard l(mu_);
  pathRunning_ = false;
  lastPath_ = Now();
  pathPassed_ = passed;
  if (passed) {
    failedChecks_ = 0;
    return;
  }
  ++failedChecks_;
  d_.log(fmt::format("virozurav: a lookup through the system didn't reach VirOzurav ({}, {}); try {} of 3",
                     listForm(answers, [](const std::string& s) { return s; }), errText(lastErr ? &*lastErr : nullptr),
                     failedChecks_));
  // Counts failed runs, not single lookups; a pass in between resets the count. After a third
  // failure at 12:00, engageLocked stays out until 12:30.
  if (failedChecks_ >= 3 && engaged_) {
    retryAt_ = Now().Add(30min);
    failedChecks_ = 0;
    disengageLocked(vz::NotReached);
  }
}

void Shield::watchUpstreams(std::stop_token st) {
  do {
    auto found = d_.discover();
    (void)d_.conflict();
    std::lock_guard l(mu_);
    // continue still evaluates the loop's condition, with the lock already released: a stop ends
    // the loop there, while a missing resolver just waits for the next pass.
    if (!resolver_ || st.stop_requested()) continue;
    if (engaged_) {
      if (auto gone = d_.lost(); !gone.empty()) {
        d_.log("virozurav: its DNS setting went away (" + gone + ")");
        // Cleared first so that engageLocked treats this as a new switch-over, logs it and checks
        // the path again.
        engaged_ = false;
        if (d_.wanted && d_.wanted()) engageLocked(At());
      } else if (!d_.conflict().empty()) {
        engageLocked(At());
      }
    } else if (stoodBack_) {
      if (d_.conflict().empty() && d_.wanted && d_.wanted()) {
        d_.log("virozurav: the other program's DNS setting is gone; switching back in");
        engageLocked(At());
      }
    }
    if (!found) {
      if (d_.once("virozurav-discover|" + found.error().Text(), 1h)) d_.log("virozurav: " + found.error().Text());
    } else if (!found->Default.empty()) {
      // An empty answer is passed over, which keeps the last known servers. On a change
      // engageLocked must run again, because engage is given the server addresses.
      vz::Upstreams now{found->Default, found->ByDomain};
      const auto cur = resolver_->CurrentUpstreams();
      if (!cur || !now.Equal(*cur)) {
        resolver_->SetUpstreams(found->Default, found->ByDomain);
        d_.log("virozurav: this PC's DNS servers: " + servers(resolver_->CurrentUpstreams()->Default));
        if (d_.wanted && d_.wanted()) engageLocked(At());
      }
    }
  } while (waitReal(st, d_.watchEvery));
}

void Shield::fetchLists(const std::vector<std::string>& cats) {
  const auto index = vz::LoadIndex();
  const Time now = Now();
  bool due = false;
  for (const auto* s : vz::Sources(cats)) {
    auto it = index.find(s->ID);
    // A source without an index entry is judged by a blank state, and a missing list file makes it
    // due whatever the index says.
    if (vz::Due(now, it == index.end() ? vz::SourceState{} : it->second) || !vz::HaveList(s->ID)) {
      due = true;
      break;
    }
  }
  // The flag is set only when something is due; if it was set already, a download is under way and
  // no second one starts.
  if (!due || fetching_.exchange(true)) return;
  const bool started = tasks_.Go("virozurav lists", [this, cats](std::stop_token st) {
    const auto u = d_.update(vz::RunCtx::Within(15min, st), cats, false,
                             [this](std::string_view line) { d_.log(std::string(line)); });
    if (u.err && d_.once("virozurav-fetch|" + u.err->Text(), 6h)) d_.log("virozurav: lists: " + u.err->Text());
    // Uses the settings as they are now, not as they were when the download began. fetching_ is
    // still set, so the fetchLists inside this Apply can't start another download.
    if (u.saved > 0 && !st.stop_requested())
      if (auto cfg = d_.settings ? d_.settings() : nullptr) Apply(*cfg);
    fetching_.store(false);
  });
  // A task that didn't start can't clear the flag, and left set it would block later downloads.
  if (!started) fetching_.store(false);
}

void Shield::saveStatsLocked() {
  // stats.json holds the names looked up lately: it is written 0600 inside
  // the shield's 0700 folder.
  if (resolver_ && resolver_->stats.TakeDirty()) (void)vz::SaveStats(resolver_->stats.Snapshot());
}

void Shield::SaveStats() {
  std::lock_guard l(mu_);
  saveStatsLocked();
}

Shield::Today Shield::ShieldToday() {
  std::lock_guard l(mu_);
  if (!resolver_) return {};
  const auto v = resolver_->stats.Snapshot();
  return {v.Day, v.BlockedTotal, true};
}

// add runs with mu_ held, so it must not call back into the shield. One item is reported, for the
// first case that fits.
void Shield::Health(const std::function<void(std::string_view, bool, std::string_view)>& add) {
  std::lock_guard l(mu_);
  if (!d_.supported()) return add("VirOzurav", false, vz::Unsupported());
  if (!resolver_) return add("VirOzurav", false, "not running (see the service log)");
  if (!engaged_) return add("VirOzurav", false, "not filtering: " + lastReason_);
  // A zero lastPath_ means that the check after a switch-over hasn't ended yet; until then the
  // shield counts as healthy.
  if (pathPassed_ || lastPath_.IsZero()) {
    const auto set = resolver_->CurrentSet();
    return add("VirOzurav", true,
               fmt::format("{} names blocked; {} lookups blocked today", set ? set->Len() : 0,
                           resolver_->stats.Snapshot().BlockedToday()));
  }
  add("VirOzurav", false, "lookups through the system don't reach it yet");
}

}  // namespace qvl::service

namespace qvl::service {

Shield& server::shieldSide() {
  static std::mutex made;
  std::lock_guard l(made);
  if (!shield) {
    Shield::Deps d;
    d.log = [this](const std::string& line) { log.Print(line); };
    d.once = [this](const std::string& key, std::chrono::nanoseconds span) { return once(key, span); };
    d.settings = [this] { return settings(); };
    d.protect = [this] {
      notify::DialCache cache;
      // Apply calls this with the shield's mutex held, so the order is the shield's mutex, then
      // this one. Calling Apply with mu held would reverse it.
      const auto in = mu.lock();
      return notify::Sender{in->secrets.Phone, &cache}.Hosts();
    };
    d.wanted = [] {
      auto cfg = config::LoadConfig();
      return cfg && cfg->VirOzurav.On && !cfg->VirOzurav.Categories.empty();
    };
    shield = std::make_shared<Shield>(std::move(d));
  }
  return *shield;
}

void server::shieldApply() {
  if (auto cfg = settings()) shieldSide().Apply(*cfg);
}

void server::shieldTick() {
  shieldApply();
  shieldSide().SaveStats();
}

void server::shieldEnd() {
  auto& s = shieldSide();
  // The system's DNS is switched back before the listener closes; the other way round, lookups
  // would go to a closed port in between.
  s.Stop();
  s.Listen(false);
}

}  // namespace qvl::service
