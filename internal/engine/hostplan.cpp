// Browser-host plans: what to do with the browser instance whose process went
// through a fake profile it never registered; and whether the person has
// undone an alert's containment. This system has no browser instances, so
// every plan here is unsupported; the plan members are reached only through
// a Browser answer that carries one. (The genuine hosts of a caught tree are
// found by containment's ownApps.)
#include <algorithm>

#include "alerts/alerts.h"
#include "baits/embedded.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "engine/internal.h"

namespace qvl::engine::detail {

namespace {

// How long one Browser answer is used.
constexpr std::chrono::seconds kHostFor{120};
// How often a changed fake profile is looked at while the browser may take it over.
constexpr std::chrono::milliseconds kTakePoll{300};

// The containment words, in the order they are looked for.
constexpr std::array<std::string_view, 4> kContained = {"freeze", "block-program", "isolate", "disable-adapters"};

std::string starterName(const hostPlan& plan) {
  if (plan.starter == starterKind::unknown || plan.inst.StarterImage.empty()) return "a program that has since exited";
  return std::string(BaseName(plan.inst.StarterImage));
}

// Only the reasons of v are carried over; its tier and other fields are dropped, so the result is
// critical whatever v said. The new lines go in front, which keeps the sentence about the browser
// as the first reason.
classify::Verdict hostVerdict(std::vector<std::string> lines, const classify::Verdict& v) {
  classify::Verdict out;
  out.Tier = config::kCritical;
  out.Host = true;
  out.Reasons = std::move(lines);
  out.Reasons.insert(out.Reasons.end(), v.Reasons.begin(), v.Reasons.end());
  return out;
}

}  // namespace

// Answers are kept per process ID and matched by start time. A failed answer is kept too, so an
// error is repeated from the cache until it is kHostFor old.
Result<procinfo::BrowserInstance> Core::hostFacts(uint32_t pid, const std::string& image) {
  const int64_t ct = Ops.CreateTime(pid);
  const auto answer = [](const hostSeen& h) -> Result<procinfo::BrowserInstance> {
    if (h.err) return Fail(*h.err);
    return *h.inst;
  };
  {
    auto s = state.lock();
    // A start time of 0 can't be told from another process's, so it never matches: that caller
    // asks Browser afresh. An ID reused by a later process fails the comparison in the same way.
    if (auto it = s->hosts.find(pid); it != s->hosts.end())
      if (ct != 0 && ct == it->second.ct && qvl::Now().Sub(it->second.at) < kHostFor) return answer(it->second);
  }
  // The state lock is not held while Browser answers. Two callers that miss together both ask, and
  // the later one to store overwrites the other.
  hostSeen seen;
  seen.ct = ct;
  if (auto r = Ops.Browser(pid, image)) {
    seen.inst = std::move(*r);
  } else {
    seen.err = r.error();
  }
  const qvl::Time now = qvl::Now();
  // The age counts from when the answer came in, not from when it was asked for, so a slow Browser
  // call doesn't shorten its use.
  seen.at = now;
  auto s = state.lock();
  // Each store also sweeps out what has expired, for every process ID; without it, entries of
  // exited processes would pile up.
  std::erase_if(s->hosts, [&](const auto& kv) { return now.Sub(kv.second.at) >= kHostFor; });
  s->hosts[pid] = seen;
  return answer(seen);
}

// Decides whether to stop the instance and whether its starter goes with it. The plan's visible is
// 1 when the window was asked about but couldn't be told, 2 when one is shown, 3 when none is.
// With unsupported or gone set, the rest of the plan is not filled in.
hostPlan Core::hostPlanFor(const classify::Classifier& c, uint32_t pid, const std::string& image, bool askWindow) {
  hostPlan plan;
  auto inst = hostFacts(pid, image);
  if (!inst) {
    if (Is(inst.error(), ErrNoBrowsers)) {
      plan.unsupported = true;
    } else {
      plan.gone = true;
    }
    return plan;
  }
  plan.inst = std::move(*inst);
  std::tie(plan.starter, plan.starterWhy) = judgeStarter(c, plan.inst);
  // Any one of these is enough to stop the browser by itself, so the window is not asked about
  // then and visible is left as it was.
  const bool suspicious =
      plan.inst.CreatedSuspended || !plan.inst.Hidden.empty() || plan.starter == starterKind::critical;
  if (!suspicious && askWindow) {
    plan.visible = 1;
    const WindowShown w = Ops.VisibleWindow(plan.inst.PIDs);
    if (w.Known) plan.visible = w.Visible ? 2 : 3;
  }
  // Unless suspicious, a shown window (2) spares the browser, even one with flags. No window (3)
  // stops it. An unknown window (1) stops it only when flags back that up: visible 1 with one flag
  // stops, visible 1 with none keeps it running.
  plan.stop = suspicious || plan.visible == 3 || (!plan.inst.Flags.empty() && (plan.visible == 1 || plan.visible == 3));
  // A starter that earned only a warning is frozen only if it created the browser suspended; a
  // critical one is frozen whenever the browser is stopped.
  plan.freezeStarter = plan.stop && (plan.starter == starterKind::critical ||
                                     (plan.starter == starterKind::warn && plan.inst.CreatedSuspended));
  return plan;
}

// Returns the kind of the starter and the first reason of its verdict. The reason is empty when
// the classifier wasn't reached or gave none.
std::pair<starterKind, std::string> Core::judgeStarter(const classify::Classifier& c,
                                                       const procinfo::BrowserInstance& inst) {
  const uint32_t pid = inst.Starter;
  if (pid == 0 || inst.StarterGone) return {starterKind::unknown, {}};
  const int64_t now = Ops.CreateTime(pid);
  // The ID may name a later process by now, and judging that one would blame a bystander. A
  // recorded start time of 0 can't be compared, so then a readable start time is enough.
  if (now == 0 || (inst.StarterCreate != 0 && now != inst.StarterCreate)) return {starterKind::unknown, {}};
  const std::string& image = inst.StarterImage;
  // These are settled before the classifier runs, so none of them can come out as warn or critical
  // and be frozen as a starter.
  if (!image.starts_with('/') || !touchable(pid, image) || !userSession(pid) || elevatedNow(pid) ||
      Ops.IsSelf(image))
    return {starterKind::harmless, {}};
  // The empty bait has the starter judged without tying it to the fake profile the browser opened.
  const classify::Verdict v = judge.final(c, image, pid, classify::Bait{}, verify(image));
  const std::string why = v.Reasons.empty() ? std::string() : v.Reasons.front();
  if (v.Ignored || v.Tier == config::kInfo) return {starterKind::harmless, why};
  return {v.Tier == config::kCritical ? starterKind::critical : starterKind::warn, why};
}

classify::Verdict Core::goneVerdict(const std::string& image, const classify::Verdict& v) const {
  const std::string browser = alerts::BrowserName(image);
  return hostVerdict({fmt::format("{} opened a fake profile that only a stealer would open, and had already exited "
                                  "before QVL could look at it: the {} you're using doesn't come and go in a moment, "
                                  "a stealer running its code inside a throwaway copy of it does",
                                  browser, browser)},
                     v);
}

// Builds the leading sentence from what the plan found. A starter /opt/run that is known, with
// nothing suspended or hidden and visible at 3, gives "was started by run and has no window on
// your screen".
classify::Verdict Core::stopVerdict(const hostPlan& plan, const std::string& image,
                                    const classify::Verdict& v) const {
  const std::string browser = alerts::BrowserName(image);
  const procinfo::BrowserInstance& inst = plan.inst;
  const bool starter = plan.starter != starterKind::unknown && !inst.StarterImage.empty();
  std::vector<std::string> how;
  if (inst.CreatedSuspended || !inst.Hidden.empty() || starter) {
    std::string s = "was started";
    if (inst.CreatedSuspended) {
      // When both hold, the sentence says only suspended; the hidden details still get their own
      // lines below.
      s += " suspended";
    } else if (!inst.Hidden.empty()) {
      s += " hidden";
    }
    if (starter) s += " by " + starterName(plan);
    if (inst.CreatedSuspended) s += " and never ran as a browser";
    how.push_back(std::move(s));
  }
  if (plan.visible == 3) how.emplace_back("has no window on your screen");
  // Reached when flags alone stopped the browser: starter unknown, window untold, nothing
  // suspended or hidden. Without it the sentence would have a gap after the browser's name.
  if (how.empty()) how.emplace_back("was started the way no browser you use is");
  std::vector<std::string> lines = {
      fmt::format("{} {}, then went through a fake profile only a stealer would open: that's a stealer running its "
                  "own code inside a genuine {}, to get at the passwords and cookies it protects",
                  browser, JoinStrings(how, " and "), browser)};
  if (inst.CreatedSuspended)
    lines.emplace_back("it was created suspended: held before its first instruction, the moment a program puts its "
                       "own code into another");
  for (const std::string& h : inst.Hidden) lines.push_back("it was started hidden: " + h);
  for (const std::string& f : inst.Flags) lines.push_back("it was started with " + f);
  if (starter)
    lines.push_back("started by " + inst.StarterImage + (plan.starterWhy.empty() ? "" : ": " + plan.starterWhy));
  lines.push_back(fmt::format("QVL froze that {}, all of it (its main process and everything it started){}", browser,
                              plan.freezeStarter ? ", and what started it" : ""));
  return hostVerdict(std::move(lines), v);
}

// Still a critical verdict, but KeepRunning marks that the browser is to be left alone.
classify::Verdict Core::keepVerdict(const hostPlan& plan, const std::string& image,
                                    const classify::Verdict& v) const {
  const std::string browser = alerts::BrowserName(image);
  std::vector<std::string> lines = {
      fmt::format("{} opened a fake profile that only a stealer would open: something is running inside the {} "
                  "you're using (an add-on, or code a stealer put into it)",
                  browser, browser)};
  if (plan.visible == 2) {
    lines.push_back("QVL left " + browser + " running: it has a window on your screen, so it's the one you work in");
  } else {
    lines.push_back("QVL left " + browser + " running: it couldn't tell whether it has a window on your screen, and "
                    "won't stop the browser you may be working in on a guess");
  }
  if (plan.starter != starterKind::unknown && !plan.inst.StarterImage.empty())
    lines.push_back("started by " + plan.inst.StarterImage);
  classify::Verdict out = hostVerdict(std::move(lines), v);
  out.KeepRunning = true;
  return out;
}

// True means nothing showed the browser taking the profile over. Without a bait spec, its Inside,
// or a config there is nothing to check, so it returns true at once. It blocks the caller, for
// adoptWait after a read or up to takeWait otherwise.
bool Core::stillUnadopted(const Decision& d) {
  const auto spec = baits::ByID(d.baitID);
  if (!spec || !spec->Inside || !d.cfg) return true;
  const config::UserInfo& person = d.cfg->User;
  if (d.word == "read") {
    qvl::Sleep(adoptWait);
    return !adopted(*spec, person);
  }
  const qvl::Time deadline = qvl::Now().Add(takeWait);
  for (;;) {
    // Checked before the deadline is, so a takeover during the last sleep still counts.
    if (adopted(*spec, person) || baits::TakenOver(*spec, person)) return false;
    const qvl::Time now = qvl::Now();
    if (!now.Before(deadline)) return true;
    // The last sleep is cut to what remains: with 100 ms left it sleeps 100, not 300.
    qvl::Sleep(std::min<std::chrono::nanoseconds>(deadline.Sub(now), kTakePoll));
  }
}

// One lock per browser instance, named by main process ID and start time so that a reused ID gets
// its own. The caller must run the returned function exactly once, while this Core still exists.
std::function<void()> Core::lockHost(const procinfo::BrowserInstance& inst) {
  const std::string key = fmt::format("{}-{:x}", inst.Main, inst.MainCreate);
  std::shared_ptr<hostLock> l;
  {
    auto s = state.lock();
    auto& slot = s->hostLocks[key];
    if (!slot) slot = std::make_shared<hostLock>();
    l = slot;
    // Counted under the state lock before waiting on mu, so the holder's release sees the waiter
    // and leaves the entry in the map. Otherwise a third caller could make a second lock for the
    // same instance.
    ++l->n;
  }
  // Taken after the state lock is released; waiting here with it held would block the holder's
  // release, which needs the state lock to finish.
  l->mu.lock();
  return [this, key, l] {
    l->mu.unlock();
    auto s = state.lock();
    if (--l->n == 0)
      if (auto it = s->hostLocks.find(key); it != s->hostLocks.end() && it->second == l) s->hostLocks.erase(it);
  };
}

bool Core::undone(const alerts::Alert& alert) const {
  // Only containment that succeeded counts. An alert whose actions all failed, or were of other
  // kinds, has nothing to undo and gives false.
  const bool contained = std::ranges::any_of(kContained, [&](std::string_view w) {
    return std::ranges::any_of(alert.Actions, [&](const alerts::ActionResult& r) { return r.OK && r.Action == w; });
  });
  if (!contained) return false;
  // Switched-off adapters carry no alert ID of their own: containment names
  // the alert in Isolation for them, so such an alert is in force exactly
  // while Isolation names it.
  bool still = false;
  if (auto st = Ops.LoadState()) {
    const auto mine = [&](const auto& e) { return e.AlertID == alert.ID; };
    const config::State& s = **st;
    // One entry left is enough to keep the alert in force: with three processes frozen and two let
    // go, it is not undone yet.
    still = std::ranges::any_of(s.Frozen, mine) || std::ranges::any_of(s.Blocked, mine) ||
            (s.Isolation && s.Isolation->AlertID == alert.ID);
  }
  return !still;
}

}  // namespace qvl::engine::detail
