// The blind road: a program changing the system's own malware-protection
// settings. It takes no incident, sweep or classifier verdict of the decoy
// road: repeated reports of one change are told once, and reports of one
// process within two minutes join one alert.
#include <algorithm>

#include "alerts/alerts.h"
#include "autopsy/record.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "engine/internal.h"

namespace qvl::engine::detail {

namespace {

// A report whose key was told this recently is told no more.
constexpr std::chrono::seconds kBlindSeenFor{30};
// Reports of one process this close together join its alert.
constexpr std::chrono::seconds kBlindCaseFor{120};

// An unknown kind falls through to the general name, so a new kind still gives a readable alert.
std::string blindName(std::string_view kind) {
  if (kind == "abe") return "Browser password protection (a policy)";
  if (kind == "exclusion") return "Malware scanner exclusions";
  if (kind == "protection") return "Malware scanner protection";
  if (kind == "browser-file") return "Browser program folder";
  return "Malware protection settings";
}

alerts::BaitHit blindHit(const detect::Access& a, const detect::Blind& b) {
  // For these two kinds the path shown is what was excluded or switched off; for the others it is
  // the setting or file that was changed.
  const bool target = b.Kind == "exclusion" || b.Kind == "protection";
  return alerts::BaitHit{
      .ID = "defender", .Name = blindName(b.Kind), .Path = target ? b.Target : b.Setting, .Access = "change",
      .Time = a.Time};
}

bool has(const std::vector<config::Action>& actions, std::string_view a) {
  return std::ranges::find(actions, a) != actions.end();
}

// Puts the setting back and records it.
void putBack(alerts::Alert& al, const detect::Blind& b) {
  // b.Undo must be set, as it is called unchecked; both callers test it first. They also leave out
  // blocked changes, where there is nothing to put back.
  auto [detail, err] = b.Undo();
  // Despite its name, err is true on success. Either way exactly one action is added, which
  // handleBlind relies on when it takes the first one from its scratch alert.
  if (err) {
    al.AddAction("put-back", nullptr, detail);
  } else {
    al.AddAction("put-back", &err.error(), detail);
  }
}

}  // namespace

std::string browserOfFile(std::string_view path) {
  // The needles are lower case, so the path is lowered first. Their separators make whole folder
  // names match: "C:\Program Files\Google\Chrome\Application\x.dll" gives "Chrome".
  const std::string p = ToLower(path);
  const struct {
    std::string_view needle, name;
  } known[] = {
      {"\\google\\chrome\\application\\", "Chrome"},
      {"/google chrome.app/", "Chrome"},
      {"\\microsoft\\edge\\application\\", "Edge"},
      {"/microsoft edge.app/", "Edge"},
      {"\\bravesoftware\\brave-browser\\application\\", "Brave"},
      {"/brave browser.app/", "Brave"},
  };
  for (const auto& k : known)
    if (p.find(k.needle) != std::string::npos) return std::string(k.name);
  return "the browser";
}

std::vector<std::string> blindReasons(const detect::Blind& b, const std::string& image, std::string_view tier) {
  const bool critical = tier == config::kCritical;
  std::vector<std::string> out;
  out.push_back(image.empty() ? "A program running as administrator " + b.What
                              : std::string(BaseName(image)) + " " + b.What);
  if (b.Kind == "abe") {
    out.emplace_back("browsers lock saved passwords and cookies to the browser itself; switching that off by policy "
                     "hands them to any program, and nothing on a home computer needs it");
    if (!critical && !b.Setting.empty())
      out.push_back("to undo it, remove the policy value " + b.Setting + " in the system's security settings");
  } else if (b.Kind == "exclusion") {
    out.emplace_back("the malware scanner doesn't look at anything an exclusion covers: malware excludes itself, or "
                     "its folder, before it does anything else");
    if (!critical)
      out.push_back("to undo it, remove the exclusion of " + b.Target +
                    " in the system's security settings (virus and threat protection, exclusions)");
  } else if (b.Kind == "protection") {
    // Tested before the tier: a blocked change left the setting as it was, so no undo step is
    // given in either tier.
    if (b.Blocked) {
      out.emplace_back("tamper protection kept the setting as it was: the attempt itself is what matters, since "
                       "only malware tries to switch the scanner off behind your back");
    } else if (!critical) {
      out.push_back("to undo it, switch " + b.Target +
                    " back on in the system's security settings (virus and threat protection)");
    }
  } else if (b.Kind == "browser-file") {
    out.push_back("the file: " + b.Setting);
    if (!critical)
      out.emplace_back("delete that file, then reinstall the browser, so that it runs only its own programs again");
  }
  return out;
}

// Needs the alert's process and its put-back action already filled in, as both shape the text;
// blindAlert therefore calls it after putBack.
void describeBlind(alerts::Alert& a, const detect::Blind& b, bool system, const classify::Verdict& v) {
  std::string phrase;
  if (b.Kind == "abe") {
    phrase = "switched off " + b.Target + "'s password protection";
  } else if (b.Kind == "browser-file") {
    phrase = "put a program into " + browserOfFile(b.Setting) + "'s folder";
  } else if (b.Kind == "exclusion") {
    phrase = "hid something from the malware scanner";
  } else if (b.Kind == "protection") {
    phrase = b.Blocked ? "tried to switch the malware scanner off" : "switched part of the malware scanner off";
  } else {
    phrase = "blinded the malware scanner";
  }
  const std::string name = a.ExeName();
  // The order of these cases decides the title. Without a process there is no name to give, and a
  // system program is named only in brackets, even when the verdict is critical, because it may
  // have been just the tool used. Only then does a critical verdict say "Possible stealer".
  if (!a.Process) {
    a.Title = "Something " + phrase;
  } else if (system) {
    a.Title = "Something " + phrase + " (with " + name + ")";
  } else if (v.Tier == config::kCritical) {
    a.Title = "Possible stealer: " + name + " " + phrase;
  } else {
    a.Title = name + " " + phrase;
  }
  if (!v.Reasons.empty()) a.Summary = v.Reasons.front() + (a.Did("put-back") ? ". QVL put it back" : "");
}

// Takes one report through three gates: a repeat of a change already told is only logged, a report
// of QVL's own doing is dropped, and one from a process with a recent alert joins it. What is left
// goes to blindAlert. a.Blind must be set, as it is read unchecked.
void Core::handleBlind(const detect::Access& a) {
  const detect::Blind& b = *a.Blind;
  bool told = false, configured = false;
  {
    const qvl::Time now = qvl::Now();
    auto s = state.lock();
    // Old keys go before the lookup, so an expired one counts as new. A repeat doesn't renew the
    // time: told at 0s, a change is quiet at 20s and told again at 31s.
    std::erase_if(s->blindSeen, [&](const auto& kv) { return now.Sub(kv.second) > kBlindSeenFor; });
    // A report without a key can't be matched to an earlier one and always passes.
    if (!b.Key.empty()) {
      told = s->blindSeen.contains(b.Key);
      if (!told) s->blindSeen[b.Key] = now;
    }
    configured = s->cfg && s->classifier;
  }
  if (told) {
    logf("defender watch: {} (reported already)", b.What);
    return;
  }
  if (!configured) return;

  // A report without a time is taken as happening now, which also feeds the start-time check
  // below.
  const qvl::Time at = a.Time.IsZero() ? qvl::Now() : a.Time;
  const int64_t ct = a.PID == 0 ? 0 : Ops.CreateTime(a.PID);
  // Guards against a PID used again by another process. A known start time must match exactly;
  // otherwise the process may have started at most one second (1,000,000 microseconds) after the
  // report. For a report at 10.0s, a start at 10.8s is accepted and one at 11.5s is not.
  const bool alive =
      ct != 0 && (a.CreateTime != 0 ? ct == a.CreateTime : ct <= at.UnixMicros() + 1'000'000);
  // The live process's path replaces the reported one, but only when the PID is known to be the
  // same process and the lookup gives something.
  std::string image = a.Image;
  if (alive)
    if (auto img = Ops.ImagePath(a.PID); img && !img->empty()) image = *img;
  // QVL's own changes, putting a setting back among them, must not raise alerts.
  if ((a.PID != 0 && a.PID == SelfPID) || (!image.empty() && Ops.IsSelf(image))) return;

  // The changer rule: what this system knows of who changed the setting.
  classify::Verdict v;
  v.Tier = b.Strong ? config::kCritical : config::kWarn;
  v.Reasons = {"done by " + image};

  const int64_t started = a.CreateTime != 0 ? a.CreateTime : (alive ? ct : 0);
  // The start time is part of the key, so a later process with the same PID doesn't join the
  // alert. PID 0 gives an empty key, which neither finds a case nor stores one.
  const std::string key = a.PID == 0 ? std::string() : fmt::format("w{}:{}", a.PID, started);
  const alerts::BaitHit hit = blindHit(a, b);

  std::shared_ptr<blindCase> open;
  std::optional<alerts::Alert> copy;
  bool critical = false;
  {
    const qvl::Time now = qvl::Now();
    auto s = state.lock();
    // Counted from the last report, not the first, and each joining report renews it: reports at
    // 0s, 100s and 200s all land in one alert.
    std::erase_if(s->blindCases, [&](const auto& kv) { return now.Sub(kv.second->last) > kBlindCaseFor; });
    if (auto it = key.empty() ? s->blindCases.end() : s->blindCases.find(key); it != s->blindCases.end()) {
      open = it->second;
      open->last = now;
      (void)addHit(*open->alert, hit);
      open->alert->Verdict.Reasons.push_back("it also " + b.What);
      critical = open->alert->Tier == config::kCritical;
      // Copied under the lock so that the alert can be saved after the lock is let go.
      copy = *open->alert;
    }
  }
  // A joined report runs no freeze, kill or other response again and notifies no one; it adds its
  // hit and reason, and puts its own setting back if the alert is critical.
  if (open) {
    if (critical && b.Undo && !b.Blocked) {
      // The setting is put back without the state lock, into a scratch alert, and only the
      // resulting action is added under the lock.
      alerts::Alert scratch;
      putBack(scratch, b);
      auto s = state.lock();
      open->alert->Actions.push_back(scratch.Actions.front());
      copy = *open->alert;
    }
    (void)Ops.SaveAlert(*copy);
    logf("alert {}: it also {}", copy->ID, b.What);
    return;
  }
  blindAlert(a, b, a.PID, alive, image, v, key);
}

// Raises a new alert in a fixed order: freeze, look at the process, respond, put the setting back,
// record in the state, save, tell, then the autopsy. Each step uses what the ones before it left
// in al and d.
void Core::blindAlert(const detect::Access& a, const detect::Blind& b, uint32_t pid, bool alive,
                      const std::string& image, const classify::Verdict& judged, const std::string& key) {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const classify::Classifier> c;
  {
    auto s = state.lock();
    // Holding the shared pointers keeps one set of settings and one classifier for the whole
    // alert, even if the state is given new ones meanwhile.
    cfg = s->cfg;
    c = s->classifier;
  }
  const qvl::Time now = qvl::Now();
  const bool critical = judged.Tier == config::kCritical;

  classify::Verdict v = judged;
  // The explanation goes in front of the judged reasons, so that its first line becomes the
  // summary.
  v.Reasons = blindReasons(b, image, judged.Tier);
  v.Reasons.insert(v.Reasons.end(), judged.Reasons.begin(), judged.Reasons.end());
  if (!b.How.empty()) v.Reasons.push_back("how QVL knows which program it was: " + b.How);

  auto al = std::make_shared<alerts::Alert>();
  al->ID = alerts::NewID(now);
  al->Time = now;
  al->Kind = "defender";
  al->Tier = v.Tier;
  al->Status = std::string(alerts::kOpen);
  // An alert counts as learning only where learning holds something back: the tier must have
  // responses set, and a critical one is never marked.
  if (auto it = cfg->Responses.find(v.Tier); it != cfg->Responses.end())
    al->Learning = cfg->Learning(now) && !critical && !it->second.empty();
  al->Baits = {blindHit(a, b)};
  // A process that has gone keeps its image but gets PID 0, so its number isn't shown as a live
  // one. Without an image there is no process at all, and the title then says "Something".
  if (!image.empty())
    al->Process = alerts::Process{.PID = alive ? pid : 0, .Image = image, .User = a.User, .Exited = !alive};
  al->Verdict = v;

  const std::vector<config::Action> actions = cfg->ActionsFor(v.Tier, now);
  const int64_t ct = alive ? Ops.CreateTime(pid) : 0;
  // Whatever way this ends, an exception included, what it froze is either
  // recorded in the state or let go, as on the decoy road.
  Decision d(a);
  d.owner = newOwner(holdKind::decision);
  struct Finish {
    Core& core;
    Decision& d;
    // Declared after d, so it is destroyed first and finish still has a whole Decision to work on,
    // on a return as well as on an exception.
    ~Finish() { core.finish(d); }
  } finish{*this, d};
  // Freezing needs the critical tier as well as the configured action; the other actions below
  // follow the configured list alone.
  if (critical && has(actions, config::kFreeze)) {
    if (alive && touchable(pid, image) && !isFrozen(pid, ct))
      d.frozen = holdTree(d.owner, pid, image, d.frozenTimes).PIDs;
    if (!d.frozen.empty()) {
      // Recorded at once, so that a service stop before the state has them
      // lets them run again at the next start.
      d.releasePending = pendingHold(d.frozen, image, &d.frozenTimes);
      al->AddAction(config::kFreeze, nullptr, fmt::format("{} process(es) frozen", d.frozen.size()));
    } else if (al->Process) {
      const Error gone = Error::New("it had already exited");
      al->AddAction(config::kFreeze, &gone, "");
    }
  }
  // Must come before the kill below, while there is still a process to look at; a freeze has
  // already held it by now.
  if (alive && al->Process) Ops.Forensics(pid, *al->Process);
  std::vector<std::string> adapters;
  bool blocked = false;
  const auto result = [&](std::string_view action, const Status& st, std::string_view detail) {
    if (st) {
      al->AddAction(action, nullptr, detail);
    } else {
      al->AddAction(action, &st.error(), detail);
    }
  };
  for (const config::Action& act : actions) {
    if (act == config::kKill) {
      if (!alive || !touchable(pid, image)) continue;
      const Status st = Ops.KillTree(pid);
      if (st) {
        // What the kill really ended is taken off the frozen list. The rest is still recorded as
        // frozen below, so it isn't forgotten.
        const std::vector<uint32_t> gone = ended(d.frozen, d.frozenTimes);
        std::erase_if(d.frozen, [&](uint32_t p) { return std::ranges::find(gone, p) != gone.end(); });
      }
      result(act, st, "");
    } else if (act == config::kIsolate) {
      result(act, Ops.Isolate(), "");
    } else if (act == config::kBlockProgram) {
      // A system program, or one whose verify result is valid, is never blocked: malware may only
      // have used it, and the block would hit everyone else who needs it.
      if (image.empty() || c->SystemBinary(image) || verify(image).Valid) continue;
      const Status st = Ops.BlockProgram(image);
      blocked = blocked || static_cast<bool>(st);
      result(act, st, image);
    } else if (act == config::kDisableAdapters) {
      AdaptersOff off = Ops.DisableAdapters();
      // The names are kept even if an error came with them, so that adapters already switched off
      // get recorded.
      adapters = off.Names;
      result(act, off.Err, JoinStrings(off.Names, ", "));
    }
  }
  // Comes after the responses, so a kill has already run by the time the setting is restored, and
  // before describeBlind, which mentions the result.
  if (critical && b.Undo && !b.Blocked) putBack(*al, b);
  describeBlind(*al, b, !image.empty() && c->SystemBinary(image), v);

  // The state, as for every alert: what is frozen, blocked and cut off. An
  // isolation already in force stays the one on record. What it records
  // frozen is its own, taken from whatever else holds it.
  if (!d.frozen.empty()) takeFrozen(d);
  std::vector<config::FrozenProcess> entries;
  for (uint32_t p : d.frozen) {
    // The start time noted at the freeze wins; a fresh one is stored only for a PID that has none.
    const auto it = d.frozenTimes.try_emplace(p, Ops.CreateTime(p)).first;
    entries.push_back(
        config::FrozenProcess{.PID = p, .CreateTime = it->second, .Image = image, .AlertID = al->ID, .Since = now});
  }
  const bool isolated = al->Did(config::kIsolate);
  bool unrecorded = false;
  // An alert that froze, blocked and cut off nothing leaves the state file alone.
  if (!entries.empty() || blocked || isolated || !adapters.empty()) {
    const Status st = record([&](config::State& s) -> Status {
      s.Frozen.insert(s.Frozen.end(), entries.begin(), entries.end());
      if (blocked && !s.IsBlocked(image))
        s.Blocked.push_back(config::BlockedProgram{.Path = image, .AlertID = al->ID, .Since = now});
      // With both actions, isolation is recorded first as "wfp", and the adapters' branch then
      // finds it set and adds only the adapter names.
      if (isolated && !s.Isolation) s.Isolation = config::Isolation{.Since = now, .AlertID = al->ID, .Method = "wfp"};
      if (!adapters.empty()) {
        for (const std::string& n : adapters)
          if (std::ranges::find(s.DisabledAdapters, n) == s.DisabledAdapters.end()) s.DisabledAdapters.push_back(n);
        if (!s.Isolation) s.Isolation = config::Isolation{.Since = now, .AlertID = al->ID, .Method = "adapters"};
      }
      return Ok();
    });
    if (!st) {
      // The processes stay frozen and held, and their pending records stay,
      // so that the next start lets them go.
      unrecorded = true;
      logf("alert {}: couldn't record it in QVL's state: {}", al->ID, st.error().Text());
      for (alerts::ActionResult& r : al->Actions)
        if (r.Action == config::kFreeze) r.Detail += "; not recorded in QVL's state";
    }
  }
  // From here the frozen processes belong to the alert and no longer to this decision, so the end
  // of this method doesn't give up their hold.
  moveHolds(d.owner, kAlertHold);
  if (Status st = Ops.SaveAlert(*al); !st) logf("save alert: {}", st.error().Text());
  if (!d.frozen.empty()) Ops.Hold(d.frozen);
  // Stored only now that the responses are done. The case shares al, so reports that join later
  // add to this same alert.
  if (!key.empty()) {
    auto s = state.lock();
    s->blindCases[key] = std::make_shared<blindCase>(blindCase{al, now});
  }
  touchCount(a, false);
  tell(*al);

  // If the kill ended everything that was frozen, the list is empty and no autopsy runs.
  if (!d.frozen.empty() && al->Process) {
    autopsy::Case cs;
    cs.AlertID = al->ID;
    cs.PID = pid;
    cs.Image = image;
    cs.Tree = al->Process->TreePIDs;
    cs.Frozen = d.frozen;
    std::ranges::sort(cs.Frozen);
    cs.BaitAt = a.Time.IsZero() ? now : a.Time;
    cs.Conns = al->Process->Connections;
    cs.User = cfg->User;
    cs.Blocked = blocked;
    // The autopsy runs while the program is frozen; its findings go on the
    // alert.
    if (auto found = Ops.Autopsy(cs)) {
      // The findings go on a copy, so the alert shared with the open case isn't changed here.
      alerts::Alert done = *al;
      done.Autopsy = std::move(found);
      (void)Ops.SaveAlert(done);
      Ops.NotifyAutopsy(done);
    }
  }
  logf("alert {}: {} [{}] actions={}", al->ID, al->Title, al->Tier, al->Actions.size());
  // Finish runs as this method returns and acts on what d still lists, so d is emptied to keep
  // these processes frozen.
  if (unrecorded) {
    // Kept frozen, with their pending records, for the next start to let go.
    d.frozen.clear();
    d.releasePending = nullptr;
  }
}

}  // namespace qvl::engine::detail
