// The per-access decision, from the access to the final verdict: naming the
// decoy, the quiet ends, joining an open incident, the preliminary verdict and
// the early freeze before the slow signature check, then the signature, the
// final verdict and the engine's own rules over it. Containment takes over
// from the final verdict.
#include <algorithm>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "engine/internal.h"
#include "paths/paths.h"

namespace qvl::engine::detail {

namespace {

bool has(const std::vector<config::Action>& actions, std::string_view a) {
  return std::ranges::find(actions, a) != actions.end();
}

std::string_view kindWord(detect::Op op) {
  switch (op) {
    case detect::Op::Read:
    case detect::Op::Delete:
    case detect::Op::Swap:
    case detect::Op::Write:
    case detect::Op::Mine:
    case detect::Op::Password:
    case detect::Op::Inject:
    case detect::Op::Elevate:
      return detect::String(op);
    default:
      return {};
  }
}

bool trapWord(std::string_view w) {
  return w == "swap" || w == "mine" || w == "password" || w == "inject" || w == "elevate";
}

// One of the person's ignore rules allows tricks.
bool hasTricksRule(const classify::Classifier& c) {
  return std::ranges::any_of(c.Ignore, [](const auto& e) { return e.rule.Tricks; });
}

// A critical verdict over another: the new reason first, the sweep and the
// elevation kept.
classify::Verdict criticalOver(const classify::Verdict& v, std::string reason, bool evasion) {
  classify::Verdict out;
  out.Tier = config::kCritical;
  out.Evasion = evasion;
  out.Reasons.push_back(std::move(reason));
  out.Reasons.insert(out.Reasons.end(), v.Reasons.begin(), v.Reasons.end());
  out.Swept = v.Swept;
  out.Elevation = v.Elevation;
  return out;
}

// An evasive verdict: critical, the evasion's reason first.
classify::Verdict evasive(const classify::Verdict& v, std::string reason) {
  return criticalOver(v, std::move(reason), true);
}

// The verdict on what read a decoy through a held program's open file: what
// it reads, that program gets, so that program is a link of its chain that
// nothing vouches for, whatever its own program and its own chain.
classify::Verdict tookFromHeld(const Decision& d, const classify::Verdict& v) {
  if (!d.tookFrom || d.test) return v;
  return criticalOver(v, d.tookWhy, false);
}

std::string ignoredLine(const Decision& d, const std::string& image, const classify::Verdict& v) {
  return fmt::format("ignored {} of {} by {} ({})", d.word, shown(d.access.Path), shown(image),
                     alerts::Visible(JoinStrings(v.Reasons, "; ")));
}

}  // namespace

bool among(const std::vector<config::FrozenProcess>& records, uint32_t pid, int64_t createTime) {
  return std::ranges::any_of(
      records, [&](const config::FrozenProcess& r) { return r.PID == pid && r.CreateTime == createTime; });
}

void addFrozen(config::State& st, const std::vector<config::FrozenProcess>& entries) {
  for (const config::FrozenProcess& e : entries)
    if (!among(st.Frozen, e.PID, e.CreateTime)) st.Frozen.push_back(e);
}

Status erasePending(config::State& st, const std::vector<config::FrozenProcess>& records) {
  const size_t erased =
      std::erase_if(st.Pending, [&](const config::FrozenProcess& p) { return among(records, p.PID, p.CreateTime); });
  return erased ? Ok() : Status(Fail(ErrReadOnly));
}

bool pendingLeft(const config::State& st, const std::vector<config::FrozenProcess>& records) {
  return std::ranges::any_of(st.Pending,
                             [&](const config::FrozenProcess& p) { return among(records, p.PID, p.CreateTime); });
}

// ---- The road ------------------------------------------------------------------

void Core::handle(const detect::Access& access, std::vector<uint32_t> frozen) {
  Decision d(access);
  d.owner = newOwner(holdKind::decision);
  d.frozen = std::move(frozen);
  // Whatever way the decision ends, an exception included, nothing it froze
  // is left frozen without a record, and what it holds is given back.
  struct Finish {
    Core& core;
    Decision& d;
    ~Finish() { core.finish(d); }
  } finish{*this, d};
  if (toFinal(d)) contain(d);
}

bool Core::toFinal(Decision& d) { return early(d) && final(d); }

bool Core::early(Decision& d) {
  const detect::Access& a = d.access;
  // 2-3: the decoy; a trap's record names its own.
  d.entry = qvl::Now();
  std::optional<alerts::BaitHit> trap;
  if (a.Op == detect::Op::Password && a.Password) {
    trap = alerts::BaitHit{.ID = "password",
                           .Name = PasswordTrapName(a.Password.get()),
                           .Path = a.Password->Did,
                           .Access = "password",
                           .Time = a.Time};
  } else {
    trap = trapHit(a);
  }
  if (trap) {
    d.baitID = trap->ID;
    d.hit = *trap;
  } else if (auto id = IsBait(a.Path)) {
    d.baitID = *id;
  } else {
    return false;
  }
  // 4-5.
  if (a.PID == SelfPID) return false;
  d.word = std::string(kindWord(a.Op));
  if (d.word.empty()) return false;
  d.read = d.word == "read" && !a.Link;
  d.trap = trapWord(d.word);
  if (!d.trap) stopFirst(d);
  if (d.read) d.tookFrom = readingFor(procKey{a.PID, a.CreateTime != 0 ? a.CreateTime : Ops.CreateTime(a.PID)});
  // 6.
  if (!a.UserID.empty()) {
    auto s = state.lock();
    if (s->sids.size() > kMaxSids) s->sids.clear();
    s->sids[a.PID] = a.UserID;
  }
  // 7-8: a browser at its own store; a genuine app at home in another decoy.
  d.hostRead = hostRead(a, d.baitID);
  d.home = quietAccess(a.Image, a.PID, d.baitID, a.Path);
  if (!d.home.kind.empty() && d.home.kind != d.baitID && !d.trap && !d.tookFrom) {
    logf("ignored {} of {} by {}: the genuine app, at home in its decoy {}", d.word, shown(a.Path), shown(a.Image),
         d.home.kind);
    touchCount(a, true);
    d.letRun = true;
    return false;
  }
  // 9-11: the sweep and wreck detectors.
  if ((d.word == "read" || d.word == "write") && !d.hostRead && !d.home.quiet) {
    auto units = touch(a.PID, d.baitID, qvl::Now());
    if (units.size() >= 3 && sweepable(a.PID)) d.sweep = std::move(units);
  }
  if (d.word == "delete") {
    auto img = Ops.ImagePath(a.PID);
    d.scriptDeleter = classify::ScriptHost(img && !img->empty() ? *img : a.Image);
  }
  if (d.word == "write" || d.scriptDeleter) {
    auto folders = wreck(a.PID, d.baitID, a.Path, qvl::Now());
    if (folders.size() >= 2 && sweepable(a.PID)) d.wreck = std::move(folders);
  }
  // 12: an incident whose containment was undone is judged afresh.
  std::shared_ptr<alerts::Alert> open;
  std::optional<alerts::Alert> copy;
  {
    auto s = state.lock();
    if (auto it = incidentOf(s->incidents, a.PID, a.CreateTime); it != s->incidents.end()) {
      open = it->second.alert;
      if (!oldNews(a.Time, *open)) copy = *open;
    }
  }
  if (copy && undone(*copy)) closeIncident(open);
  // 13-14.
  if (joined(d)) return false;
  if (!d.classifier) return false;  // no settings yet: nothing to judge by

  // 15-18: the program.
  d.decided = qvl::Now();
  auto img = Ops.ImagePath(a.PID);
  d.image = img && !img->empty() ? *img : a.Image;
  // A reader that ended before its event came keeps the program the decoy
  // gate saw at its open: no read the gate saw is the kernel's own.
  if (d.image.empty())
    if (auto seen = classify::SeenChain(a.PID, a.CreateTime); !seen.empty()) d.image = seen.front().Image;
  if (a.Image.find('\\') != std::string::npos && !paths::Same(a.Image, d.image)) d.startedAs = a.Image;
  d.test = testNames(a.PID);
  if (!d.test) {
    const OwnCopy own = ownCopy(a.PID, d.image);
    if (own.self) return false;
    d.disguise = own.disguise;
  }
  // The event's own start time says which process acted: its ID may name a
  // later one by now.
  d.createTime = a.CreateTime != 0 ? a.CreateTime : Ops.CreateTime(a.PID);
  d.bait = baitRef(d.baitID);
  d.learning = !d.test && d.cfg && d.cfg->Learning(d.decided);

  // 19: the preliminary verdict.
  const classify::Classifier& c = *d.classifier;
  d.verdict = judge.prelim(c, d.image, a.PID, d.bait);
  d.prelimAt = qvl::Now();
  if (d.sweep.size() >= 3 && !c.SweepExempt(d.image, a.PID, nullptr)) d.verdict = sweepVerdict(d.sweep, d.verdict);
  if (a.Op == detect::Op::Password) {
    d.verdict = passwordVerdict(a.Password.get());
  } else if (d.trap) {
    d.verdict = trapVerdict(d, d.verdict);
  }
  if (d.tookFrom) d.tookWhy = tookFromWhy(d);
  d.verdict = tookFromHeld(d, d.verdict);

  // 20: tricks.
  if (!a.SecondName) d.evasionWhy = evasion(a.PID);
  d.evasive = a.SecondName || !d.evasionWhy.empty();
  if (d.evasive && !d.disguise && !d.image.empty() && hasTricksRule(c)) {
    const provenance::Result sig = Ops.VerifyWithin(d.image, kRoadCheck);
    d.tricksAllowed = c.TricksAllowed(d.image, a.PID, d.baitID, &sig);
  }
  d.trick = d.disguise || (d.evasive && !d.tricksAllowed.value_or(false));

  // 21: ignored.
  if (d.verdict.Ignored && (d.verdict.Builtin || (!d.trick && d.wreck.size() < 2))) {
    Ops.Logf(ignoredLine(d, d.image, d.verdict));
    if (!d.test) touchCount(a, true);
    d.letRun = true;
    return false;
  }
  if (d.trick && !d.verdict.Builtin && d.verdict.Tier != config::kCritical) {
    classify::Verdict v;
    v.Tier = config::kCritical;
    v.Reasons = d.verdict.Reasons;
    d.verdict = std::move(v);
  }

  // 22: the early freeze, before the slow signature check.
  d.touchable = touchable(a.PID, d.image);
  const bool candidate =
      d.bait.Unadopted && d.sweep.size() < 3 && !d.trick && !d.trap && !d.tookFrom && c.OwnerCandidate(d.image, d.bait);
  if (d.touchable && !candidate && has(keepGoing(actionsFor(d, d.verdict.Tier), d.verdict), config::kFreeze)) {
    if (d.frozen.empty()) freeze(d);
  } else if (!d.frozen.empty()) {
    // Stopped first, but its tier doesn't freeze: it runs on while the
    // signature is checked, as any program judged so, and reads what it
    // opened.
    d.letRun = true;
    letGo(d);
    d.latency = std::chrono::nanoseconds(0);
    d.frozenAt = {};
  }
  return true;
}

std::string Core::imageToHold(uint32_t pid, int64_t created, const std::string& access_image,
                              const std::string& bait_id, bool atGate, bool taken) {
  const auto v = gateViewNow();
  if (!v) return {};
  const std::shared_ptr<const config::Config>& cfg = v->cfg;
  const std::shared_ptr<const classify::Classifier>& c = v->classifier;
  const Time now = qvl::Now();
  std::optional<letRun> lately;
  const std::pair<uint32_t, std::string> judged{pid, bait_id};  // made before the book's lock
  {
    auto b = book.lock();
    if (!taken && incidentIn(b->incidents, pid, created)) return {};
    if (auto it = b->letRunning.find(judged); it != b->letRunning.end()) lately = it->second;
  }
  if (!taken && lately && now.Sub(lately->at) < kIncidentWindow && lately->createTime == created) return {};
  if (testNames(pid)) return {};  // the safe test's reader is frozen at its own time
  if (!cfg || !c || !has(cfg->ActionsFor(config::kCritical, now), config::kFreeze)) return {};
  const auto img = Ops.ImagePath(pid);
  const std::string image = img && !img->empty() ? *img : access_image;
  if (image.empty()) return {};
  // At the gate the opener waits in the kernel, and every decoy open on the
  // machine with it: nothing there opens a file that may be a decoy (the
  // opener's program may be one, and its open would wait on the gate itself).
  // The program is told from the service's own by its file's identity, a
  // protected one by its name and place; hashes and signatures are the
  // decision's, whose verdict lets such a program go.
  if (atGate ? !touchableAtGate(pid, image, *c) || Ops.RunsSelf(pid) : !touchable(pid, image) || Ops.IsSelf(image))
    return {};
  // Held by its own program (one the person can change, or a shell,
  // interpreter or tool, which does what it is told), or by what started
  // it: a link of its start chain nothing vouches for makes whatever it
  // starts do its reading. The chain is read (and kept for the decision)
  // either way. What reads for a held program has that program for a link.
  const std::string unvouched = classify::UnvouchedStart(pid, image);
  if (taken) return image;
  if (unvouched.empty() && !c->UserWritable(image) && !classify::ScriptHost(image)) return {};
  // Nothing else spares it: a coding agent is held too, and its preliminary
  // verdict lets it go. What looks like one from its command line or its
  // parents is exactly what a stealer can make itself look like.
  if (c->RuleIgnores(image, pid, bait_id, !atGate)) return {};
  return image;
}

void Core::stopFirst(Decision& d) {
  const detect::Access& a = d.access;
  // The process that acted, by the event's own start time: once gone, its ID
  // may name a later process, whose hold and stop are its own.
  const int64_t current = Ops.CreateTime(a.PID);
  const int64_t created = a.CreateTime != 0 ? a.CreateTime : current;
  // Frozen at the gate while its open waited: a read of it takes the hold
  // over, since only the judgement of a read may let it go. Another kind of
  // access leaves the hold to the open's own decision.
  std::optional<gated> g = d.read ? takeGate(procKey{a.PID, created}) : std::nullopt;
  if (g) {
    if (g->createTime == 0 || g->createTime == current) {
      d.image = g->image;
      // Its children and group too, if the gate's task has not held them
      // yet; what the gate holds is this decision's from here on.
      std::vector<uint32_t> held;
      const std::vector<config::FrozenProcess> records = widenGate(g->record);
      for (const config::FrozenProcess& r : records) {
        held.push_back(r.PID);
        d.frozenTimes.emplace(r.PID, r.CreateTime);
      }
      takeOverGate(d, g->record, records);
      d.frozen = std::move(held);
      // What it started since, recorded as the gate's hold is.
      std::vector<uint32_t> more = holdMore(d, a.PID, d.image);
      std::function<void()> rest = more.empty() ? nullptr : pendingHold(more, d.image, &d.frozenTimes);
      d.releasePending = [this, r = g->record, rest = std::move(rest)] {
        endGateRecord(r);
        if (rest) rest();
      };
      d.frozenAt = g->at;
      const Time from = a.Time.IsZero() ? d.entry : a.Time;
      d.latency = std::max(std::chrono::nanoseconds(0), g->at.Sub(from));
      d.heldFirst = true;
      return;
    }
    letGateGo(*g, "its process ended before the decision");
  }
  if (created != current) return;  // gone: what runs under its ID now is not what acted
  const std::string image = imageToHold(a.PID, created, a.Image, d.baitID);
  if (image.empty()) return;
  d.image = image;
  freeze(d);
  d.heldFirst = !d.frozen.empty();
}

bool Core::heldNow(const procKey& key) {
  holder who;
  {
    auto h = holds.lock();
    const auto it = h->find(key);
    if (it == h->end()) return false;
    who = it->second.who;
  }
  return who != kAlertHold || isFrozen(key.first, key.second);
}

void Core::cutAtHold(uint32_t pid, int64_t created, const std::string& image) {
  {
    std::set<procKey> made{procKey{pid, created}}, full;  // freed outside the book's lock
    auto b = book.lock();
    if (b->cut.contains(procKey{pid, created})) return;
    if (b->cut.size() >= kMaxLetRun) full.swap(b->cut);
    b->cut.insert(made.extract(made.begin()));
  }
  const Status st = Ops.CutOff({pid});
  std::string name = image;
  if (name.empty())
    if (auto img = Ops.ImagePath(pid); img) name = *img;
  logf("{} (pid {}) reaches a decoy through the kernel's own I/O threads, which run what it queued while it is "
       "held: {}",
       shown(name), pid, st ? "its connections are cut" : "its connections couldn't be cut: " + st.error().Text());
}

GateReadAnswer Core::gateRead(uint32_t pid, const std::string& path, bool kernelSide, uint64_t ticket) {
  if (pid == SelfPID) return {};
  std::optional<std::string> id = IsBait(path);
  if (!id) return {};
  return judgeRead(askedRead{.reader = procKey{pid, Ops.CreateTime(pid)},
                             .id = std::move(*id),
                             .path = path,
                             .kernelSide = kernelSide,
                             .ticket = ticket});
}

std::optional<GateHold> Core::gateOpen(uint32_t pid, const std::string& path, bool kernelSide) {
  const std::optional<std::string> id = pid == SelfPID ? std::nullopt : IsBait(path);
  if (!id) return std::nullopt;
  // An open through a held program's descriptor (/dev/fd/N of one taken
  // from it) opens what that program opened: the opener reads for it.
  const bool taken = takenFrom(procKey{pid, 0}, *id, path).has_value();
  std::optional<GateHold> held = gate(pid, path, kernelSide, taken);
  if (held) (void)noteHeldFor(*id, procKey{pid, held->access.CreateTime}, false);
  return held;
}

GateReadAnswer Core::judgeRead(const askedRead& r, int tries) {
  GateReadAnswer out;
  const auto [pid, created] = r.reader;
  // The verdict a read waits for may come while it is booked: booked after
  // that let-go answered its reads, it would wait for nothing until the
  // gate refuses it. So it looks again once booked, and a read whose holder
  // is no longer held is judged afresh.
  const auto waitFor = [&](const procKey& holder) {
    if (r.ticket == 0 || created == 0 || !bookWaitingRead(r, holder)) {
      out.deny = true;
      return;
    }
    out.wait = true;
    if (pendingNow(holder) || !unbookRead(r)) return;  // else answered by the let-go that came meanwhile
    GateReadAnswer again = tries < 2 ? judgeRead(r, tries + 1) : GateReadAnswer{.deny = true};
    out.deny = again.deny;
    out.wait = again.wait;
    if (again.hold && !out.hold) out.hold = std::move(again.hold);
  };
  // Until a verdict lets it run, nothing of the decoy reaches a held
  // process, whatever reads for it: the read waits for that verdict, and is
  // refused once an alert keeps the process frozen. Who holds it is looked
  // at once: a let-go between two looks must not pass for an alert's hold.
  if (created != 0) {
    if (const std::optional<holder> who = holderOf(r.reader); who && (*who != kAlertHold || isFrozen(pid, created))) {
      if (*who == kAlertHold) {
        out.deny = true;
      } else {
        waitFor(r.reader);
      }
      if (r.kernelSide) cutAtHold(pid, created, "");
      return out;
    }
  }
  // Let go by the person, who said it is theirs: it reads what it opened
  // while it was held, and a new open of a decoy is judged afresh. Its
  // kernel I/O threads are judged as ever: they read while it is frozen,
  // which an alert whose record the state failed to keep would not show.
  if (created != 0 && !r.kernelSide && letGoByPerson(r.reader)) return out;
  // A read by a process not held: it may share or have taken the
  // descriptor of a program held for this decoy (a process sharing its
  // descriptor table, one that took it with pidfd_getfd or was passed it),
  // and then reads for it, whatever its own program is: it is held, and its
  // read waits for that program's verdict whatever its own (refused when
  // that verdict keeps the program frozen, judged afresh when it lets it
  // run). Else it is judged as its open would be: held now, its read
  // waiting. And while a program held for this decoy waits for its verdict,
  // a reader not let run for the decoy waits for that verdict too. The
  // person's own apps reading a decoy that no held program touches read as
  // ever.
  if (created != 0)
    if (const std::optional<procKey> holder = takenFrom(r.reader, r.id, r.path)) {
      out.hold = gate(pid, r.path, r.kernelSide, true);
      if (out.hold) (void)noteHeldFor(r.id, procKey{pid, out.hold->access.CreateTime}, false);
      if (pendingNow(*holder)) {
        waitFor(*holder);
      } else {
        out.deny = true;  // an alert keeps the holder frozen
      }
      return out;
    }
  out.hold = gate(pid, r.path, r.kernelSide);
  if (out.hold) {
    (void)noteHeldFor(r.id, procKey{pid, out.hold->access.CreateTime}, false);
    waitFor(r.reader);
  } else if (const std::optional<procKey> holder = pendingHolder(r.id, r.reader);
             holder && !letRunFor(r.reader, r.id)) {
    waitFor(*holder);
  }
  return out;
}

bool Core::letGoByPerson(const procKey& key) {
  if (book.lock()->answered.contains(key)) return true;
  {
    auto h = holds.lock();
    const auto it = h->find(key);
    if (it == h->end() || it->second.who != kAlertHold) return false;
  }
  if (isFrozen(key.first, key.second)) return false;  // recorded meanwhile
  bookAnswered({key});
  return true;
}

void Core::bookAnswered(const std::vector<procKey>& keys) {
  if (keys.empty()) return;
  std::set<procKey> made(keys.begin(), keys.end()), full;  // made and freed outside the book's lock
  {
    auto b = book.lock();
    if (b->answered.size() >= kMaxLetRun) full.swap(b->answered);
    b->answered.merge(made);
  }
  settleReads(keys, true);
}

bool Core::bookWaitingRead(const askedRead& r, const procKey& holder) {
  readBook made;  // made outside the book's lock, and freed after it when the book is full
  made.emplace(readKey{r.reader, r.id, r.ticket},
               waitingRead{.path = r.path, .kernelSide = r.kernelSide, .holder = holder, .since = qvl::Now()});
  auto node = made.extract(made.begin());
  auto b = book.lock();
  if (b->waitingReads.size() >= kMaxWaitingReads) return false;
  b->waitingReads.insert(std::move(node));
  return true;
}

bool Core::unbookRead(const askedRead& r) {
  const readKey key{r.reader, r.id, r.ticket};
  readBook::node_type node;  // freed outside the book's lock
  auto b = book.lock();
  node = b->waitingReads.extract(key);
  return !node.empty();
}

void Core::settleReads(const std::vector<procKey>& keys, bool allow, bool all, const std::string& judged) {
  readBook taken, through;  // freed outside the book's lock
  {
    auto b = book.lock();
    if (b->waitingReads.empty()) return;
    if (all) {
      taken.swap(b->waitingReads);
    } else {
      for (auto it = b->waitingReads.begin(); it != b->waitingReads.end();) {
        const auto next = std::next(it);
        const bool mine = std::ranges::find(keys, std::get<0>(it->first)) != keys.end();
        if (mine || std::ranges::find(keys, it->second.holder) != keys.end()) {
          // A read that waits for another's verdict (it reads through that
          // program's open file) is not its reader's to let through.
          const bool judgedRead = allow && mine && !judged.empty() && std::get<1>(it->first) == judged &&
                                  it->second.holder == std::get<0>(it->first);
          (judgedRead ? through : taken).insert(b->waitingReads.extract(it));
        }
        it = next;
      }
    }
  }
  const auto answer = [this](const readBook& reads, bool let) {
    std::vector<uint64_t> tickets;
    for (const auto& [key, w] : reads) tickets.push_back(std::get<2>(key));
    if (!tickets.empty()) Ops.SettleReads(tickets, let);
  };
  // Kept frozen or ended: the reads it made and those that waited for its
  // verdict are refused. Let run: its verdict answers its reads of the decoy
  // it judged; every other read is asked about again.
  answer(through, true);
  if (all || !allow) {
    answer(taken, allow);
  } else {
    judgeAfresh(taken);
  }
}

void Core::judgeAfresh(readBook& reads) {
  std::vector<uint64_t> through, refused;
  // The service stops: the gate asks nothing any more, and holds nothing
  // that no decision would let go.
  const bool closed = closing.load();
  for (const auto& [key, w] : reads) {
    const auto& [reader, id, ticket] = key;
    if (closed) {
      through.push_back(ticket);
      continue;
    }
    if (startOf(reader.first) != reader.second) {  // ended: its ID may name another process now
      refused.push_back(ticket);
      continue;
    }
    GateReadAnswer a =
        judgeRead(askedRead{.reader = reader, .id = id, .path = w.path, .kernelSide = w.kernelSide, .ticket = ticket});
    if (a.hold) {
      // Held at this read off the gate's task: its record is written here,
      // and the next sweep hands its open on to a decision.
      if (a.hold->record) a.hold->record();
      const Time due = qvl::Now().Add(-kGateReoffer);
      auto b = book.lock();
      if (auto it = b->gates.find(reader); it != b->gates.end()) it->second.offered = due;
    }
    if (a.wait) continue;
    (a.deny ? refused : through).push_back(ticket);
  }
  if (!through.empty()) Ops.SettleReads(through, true);
  if (!refused.empty()) Ops.SettleReads(refused, false);
}

void Core::sweepReads() {
  const Time now = qvl::Now();
  struct look {
    uint64_t ticket;
    procKey reader, holder;
    Time since;
  };
  std::vector<look> looks;
  looks.reserve(kMaxWaitingReads);  // the book holds no more
  {
    auto b = book.lock();
    for (const auto& [key, w] : b->waitingReads) {
      if (looks.size() == looks.capacity()) break;
      looks.push_back(look{std::get<2>(key), std::get<0>(key), w.holder, w.since});
    }
  }
  const auto ended = [this](const procKey& k) {
    bool unknown = false;
    return startOf(k.first, &unknown) != k.second && !unknown;
  };
  // Answered by the gate itself already (it refuses a read that waited its
  // longest), or of a process that ended: refused, which frees the gate's
  // place for it. A holder that ended was never judged: what read for it is
  // refused. A holder held no more (let go on a road that answers no reads)
  // leaves its reads to be judged afresh.
  std::set<uint64_t> refuse, afresh;
  for (const look& l : looks) {
    if (now.Sub(l.since) >= kLongestReadWait || ended(l.reader) || ended(l.holder)) {
      refuse.insert(l.ticket);
    } else if (!pendingNow(l.holder)) {
      afresh.insert(l.ticket);
    }
  }
  readBook refused, again;  // freed outside the book's lock
  if (!refuse.empty() || !afresh.empty()) {
    auto b = book.lock();
    for (auto it = b->waitingReads.begin(); it != b->waitingReads.end();) {
      const auto next = std::next(it);
      const uint64_t t = std::get<2>(it->first);
      if (refuse.contains(t)) {
        refused.insert(b->waitingReads.extract(it));
      } else if (afresh.contains(t)) {
        again.insert(b->waitingReads.extract(it));
      }
      it = next;
    }
  }
  std::vector<uint64_t> tickets;
  for (const auto& [key, w] : refused) tickets.push_back(std::get<2>(key));
  if (!tickets.empty()) Ops.SettleReads(tickets, false);
  judgeAfresh(again);

  // What is noted as held for a decoy, by processes held no more (or gone),
  // and not being decided: forgotten, unless noted again meanwhile.
  const uint64_t since = bookingMark();
  std::vector<procKey> noted;
  noted.reserve(book.lock()->heldFor.size());
  {
    auto b = book.lock();
    for (const auto& [key, h] : b->heldFor) {
      if (noted.size() == noted.capacity()) break;
      if (h.deciding == 0) noted.push_back(key.second);
    }
  }
  std::erase_if(noted, [this](const procKey& k) { return pendingNow(k); });
  forgetHeldFor(noted, since, false);

  // What an alert kept frozen for a decoy and holds no more (the person let
  // it go, or it ended).
  std::vector<procKey> kept;
  kept.reserve(book.lock()->keptFor.size());
  {
    auto b = book.lock();
    for (const auto& [key, h] : b->keptFor) {
      if (kept.size() == kept.capacity()) break;
      kept.push_back(key.second);
    }
  }
  std::erase_if(kept, [this](const procKey& k) { return holderOf(k) == kAlertHold; });
  if (kept.empty()) return;
  heldForMap gone;  // freed outside the book's lock
  auto b = book.lock();
  for (auto it = b->keptFor.begin(); it != b->keptFor.end();) {
    const auto next = std::next(it);
    if (std::ranges::find(kept, it->first.second) != kept.end()) gone.insert(b->keptFor.extract(it));
    it = next;
  }
}

std::optional<holder> Core::holderOf(const procKey& key) {
  auto h = holds.lock();
  const auto it = h->find(key);
  if (it == h->end()) return std::nullopt;
  return it->second.who;
}

bool Core::pendingNow(const procKey& key) {
  const std::optional<holder> who = holderOf(key);
  return who && who->kind != holdKind::alert;
}

std::optional<procKey> Core::pendingHolder(const std::string& id, const procKey& reader) {
  // Made before the book's lock.
  const std::pair<std::string, procKey> from{id, procKey{0, std::numeric_limits<int64_t>::min()}};
  std::array<procKey, 16> found;
  size_t n = 0;
  bool more = false;
  {
    auto b = book.lock();
    for (auto it = b->heldFor.lower_bound(from); it != b->heldFor.end() && it->first.first == id; ++it) {
      if (it->first.second == reader) continue;
      if (n == found.size()) {
        more = true;
        break;
      }
      found[n++] = it->first.second;
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (pendingNow(found[i])) return found[i];
  // More than are looked at: the first stands for them, so that the read
  // waits rather than passes.
  if (more) return found[0];
  return std::nullopt;
}

std::optional<procKey> Core::takenFrom(procKey reader, const std::string& id, const std::string& path) {
  // Made before the book's lock.
  const std::pair<std::string, procKey> from{id, procKey{0, std::numeric_limits<int64_t>::min()}};
  std::array<procKey, 16> found;
  size_t n = 0;
  size_t pendingFound = 0;
  {
    auto b = book.lock();
    for (const heldForMap* m : {&b->heldFor, &b->keptFor}) {
      for (auto it = m->lower_bound(from); it != m->end() && it->first.first == id && n < found.size(); ++it)
        if (it->first.second.first != reader.first) found[n++] = it->first.second;
      if (m == &b->heldFor) pendingFound = n;
    }
  }
  std::vector<procKey> held;
  std::vector<uint32_t> pids;
  for (size_t i = 0; i < n; ++i)
    if (i < pendingFound ? pendingNow(found[i]) : heldNow(found[i])) {
      held.push_back(found[i]);
      pids.push_back(found[i].first);
    }
  if (pids.empty()) return std::nullopt;
  if (reader.second == 0) reader.second = Ops.CreateTime(reader.first);
  if (reader.second == 0) return std::nullopt;  // gone
  const uint32_t took = Ops.TakenFrom(reader.first, path, pids);
  const auto it = std::ranges::find_if(held, [&](const procKey& k) { return k.first == took; });
  if (took == 0 || it == held.end()) return std::nullopt;
  const procKey holder = *it;
  std::map<procKey, procKey> made, full;  // made and freed outside the book's lock
  auto node = made.extract(made.emplace(reader, holder).first);
  {
    auto b = book.lock();
    if (b->readingFor.size() >= kMaxLetRun) full.swap(b->readingFor);
    if (auto at = b->readingFor.find(reader); at != b->readingFor.end()) {
      at->second = holder;
    } else {
      b->readingFor.insert(std::move(node));
    }
  }
  return holder;
}

std::string Core::tookFromWhy(const Decision& d) {
  const auto [pid, created] = *d.tookFrom;
  std::string image;
  if (Ops.CreateTime(pid) == created)
    if (auto img = Ops.ImagePath(pid); img) image = *img;
  if (image.empty())
    if (auto seen = classify::SeenChain(pid, created); !seen.empty()) image = seen.front().Image;
  return fmt::format("{} reads {} through a descriptor that {} (pid {}) opened: what it reads, that program gets",
                     shown(BaseName(d.image)), shown(d.access.Path),
                     image.empty() ? std::string("a program held for it") : shown(BaseName(image)), pid);
}

std::optional<procKey> Core::readingFor(const procKey& key) {
  auto b = book.lock();
  if (auto it = b->readingFor.find(key); it != b->readingFor.end()) return it->second;
  return std::nullopt;
}

bool Core::letRunFor(const procKey& key, const std::string& id) {
  const std::pair<uint32_t, std::string> judged{key.first, id};  // made before the book's lock
  std::optional<letRun> lately;
  {
    auto b = book.lock();
    if (auto it = b->letRunning.find(judged); it != b->letRunning.end()) lately = it->second;
  }
  return lately && lately->createTime == key.second && qvl::Now().Sub(lately->at) < kIncidentWindow;
}

uint64_t Core::noteHeldFor(const std::string& id, const procKey& key, bool deciding) {
  const uint64_t seq = bookingMark();
  if (key.second == 0) return seq;
  heldForMap made;  // made outside the book's lock, freed after it
  made.emplace(std::pair{id, key}, heldFor{});
  auto node = made.extract(made.begin());
  auto b = book.lock();
  auto it = b->heldFor.find(node.key());
  if (it == b->heldFor.end()) it = b->heldFor.insert(std::move(node)).position;
  it->second.seq = seq;
  if (deciding) ++it->second.deciding;
  return seq;
}

void Core::endDeciding(const std::string& id, const procKey& key, uint64_t since) {
  const std::pair<std::string, procKey> k{id, key};  // made before the book's lock
  heldForMap::node_type gone;
  auto b = book.lock();
  auto it = b->heldFor.find(k);
  if (it == b->heldFor.end()) return;
  if (it->second.deciding > 0) --it->second.deciding;
  if (it->second.deciding == 0 && it->second.seq <= since) gone = b->heldFor.extract(it);
}

void Core::forgetHeldFor(const std::vector<procKey>& keys, uint64_t since, bool decided, bool kept) {
  if (keys.empty()) return;
  heldForMap gone;  // freed outside the book's lock
  auto b = book.lock();
  if (kept && b->keptFor.size() >= kMaxLetRun) gone.swap(b->keptFor);
  for (auto it = b->heldFor.begin(); it != b->heldFor.end();) {
    const auto next = std::next(it);
    if (it->second.seq < since && (decided || it->second.deciding == 0) &&
        std::ranges::find(keys, it->first.second) != keys.end()) {
      auto node = b->heldFor.extract(it);
      if (kept) node = b->keptFor.insert(std::move(node)).node;  // kept so already: this one goes
      if (node) gone.insert(std::move(node));
    }
    it = next;
  }
}

std::optional<GateHold> Core::gate(uint32_t pid, const std::string& path, bool kernelSide, bool taken) {
  if (pid == SelfPID) return std::nullopt;
  const auto id = IsBait(path);
  if (!id) return std::nullopt;
  // The opener waits in its open, so its ID names it: the records of an
  // earlier process that had the ID never spare it.
  const int64_t created = Ops.CreateTime(pid);
  // The kernel's I/O threads of a held program open the decoys of the work
  // it queued: held already, its connections are cut.
  if (kernelSide && created != 0 && heldNow(procKey{pid, created})) {
    cutAtHold(pid, created, "");
    return std::nullopt;
  }
  {
    const auto v = gateViewNow();
    if (!v || !v->cfg || !v->cfg->InstantFreeze) return std::nullopt;
  }
  size_t held = 0;
  {
    auto b = book.lock();
    if (b->gates.contains(procKey{pid, created})) return std::nullopt;  // held here already
    held = b->gates.size();
  }
  const std::string image = imageToHold(pid, created, "", *id, true, taken);
  if (image.empty()) return std::nullopt;
  // No lock is waited for: a decision busy with the process (a tree walk, a
  // resume) never keeps its opener waiting. The mark tells a let-go under
  // way that this hold came meanwhile (it holds the process again once its
  // resume is done), and a tree's booking that this hold came after its
  // freeze began (it stays the gate's).
  const uint64_t since = bookingMark();
  // Held by this service already (its open raced a decision's freeze, say):
  // it is held all the same, so that the open is judged as the read it is,
  // and the hold is the gate's unless an alert's or another gate's.
  TreeFreeze tf = Ops.HoldAtOpen(pid);
  if (tf.PIDs.empty()) return std::nullopt;
  // Nothing slow before the open is answered: the pending record is written
  // right after the answer, and the rest is the decision's.
  const Time now = qvl::Now();
  gated g{.createTime = created, .image = image, .pids = std::move(tf.PIDs), .at = now};
  g.record = std::make_shared<gateRecord>();
  g.record->owner = newOwner(holdKind::gate);
  std::vector<config::FrozenProcess> fresh, shared;
  for (uint32_t p : g.pids) {
    config::FrozenProcess r{
        .PID = p, .CreateTime = p == pid ? g.createTime : Ops.CreateTime(p), .Image = image, .Since = now};
    g.record->records.push_back(r);
    (std::ranges::find(tf.Already, p) == tf.Already.end() ? fresh : shared).push_back(std::move(r));
  }
  bookHeld(g.record->owner, fresh, shared, kFromDecisions, since);
  // Held at an open that its kernel I/O threads make: they run on through
  // the rest of what it queued, so it is cut off before the open goes on.
  if (kernelSide) cutAtHold(pid, created, image);
  detect::Access access;
  access.Time = now;
  access.Got = now;
  access.Op = detect::Op::Read;
  access.Path = path;
  access.PID = pid;
  access.CreateTime = g.createTime;
  access.Image = image;
  access.Gate = true;
  g.offered = now;
  g.offer = std::make_shared<const detect::Access>(access);
  // Once the open is answered: what it started before its open (an uploader
  // forked first, the other end of its pipe) is held, then all is recorded.
  GateHold out{.access = std::move(access), .record = [this, r = g.record] {
                 (void)widenGate(r);
                 writeGateRecord(r);
               }};
  std::map<procKey, gated> made;
  made.emplace(procKey{pid, created}, std::move(g));
  auto node = made.extract(made.begin());
  {
    auto b = book.lock();
    node = b->gates.insert(std::move(node)).node;  // held here meanwhile: that one stays
  }
  // A full table holds all the same: an opener answered unheld would read
  // every decoy. The table's size only says that decisions fall behind.
  if (held >= kMaxGates) {
    const int64_t now_s = now.UnixMicros() / 1000000;
    int64_t said = gateFullSaidAt.load();
    if (now_s - said >= 60 && gateFullSaidAt.compare_exchange_strong(said, now_s))
      logf("decoy gate: {} programs held and waiting for their decisions (more than {}): pid {} held all the same",
           held + 1, kMaxGates, pid);
  }
  return out;
}

std::vector<config::FrozenProcess> Core::widenGate(const std::shared_ptr<gateRecord>& r) {
  std::lock_guard l(r->mu);
  if (r->ended || r->widened || r->records.empty()) return r->records;
  r->widened = true;
  const config::FrozenProcess root = r->records.front();
  if (root.CreateTime != 0 && Ops.CreateTime(root.PID) != root.CreateTime) return r->records;
  std::vector<uint32_t> held;
  for (const config::FrozenProcess& x : r->records) held.push_back(x.PID);
  const uint64_t since = bookingMark();
  const TreeFreeze more = Ops.HoldStartedBy(root.PID, held);
  std::vector<config::FrozenProcess> fresh, shared;
  for (uint32_t p : more.PIDs)
    if (auto rec = recordOf(p, root.Image))
      (std::ranges::find(more.Already, p) == more.Already.end() ? fresh : shared).push_back(std::move(*rec));
  bookHeld(r->owner, fresh, {}, kFromNone, since);
  // What a decision of its own held already (a helper whose rename is being
  // decided, or the parent that renamed the decoy's folder before its child
  // opened it) is held for this open's decision now: that decision's verdict
  // on a rename lets go of nothing this read's decision must judge. Of the
  // opener's ancestors, which the widening never freezes, only those held
  // so already are taken.
  for (const procinfo::Ancestor& up : Ops.Ancestors(root.PID)) {
    const int64_t t = Ops.CreateTime(up.PID);
    if (t == 0 || std::ranges::any_of(shared, [&](const auto& x) { return x.PID == up.PID; })) continue;
    bool heldByDecision = false;
    {
      auto h = holds.lock();
      const auto it = h->find(procKey{up.PID, t});
      heldByDecision = it != h->end() && it->second.who.kind == holdKind::decision;
    }
    if (heldByDecision)
      shared.push_back(config::FrozenProcess{.PID = up.PID, .CreateTime = t, .Image = root.Image, .Since = qvl::Now()});
  }
  std::vector<config::FrozenProcess> kept = takeHolds(r->owner, shared, kFromDecisions);
  r->records.insert(r->records.end(), fresh.begin(), fresh.end());
  r->records.insert(r->records.end(), kept.begin(), kept.end());
  return r->records;
}

void Core::writeGateRecord(const std::shared_ptr<gateRecord>& r) {
  // The hold's own lock, held across the write: a decision that ends the
  // hold meanwhile waits, then takes the record away.
  std::lock_guard l(r->mu);
  if (r->ended || r->written) return;
  const Status st = Ops.UpdateState([&](config::State& s) {
    s.Pending.insert(s.Pending.end(), r->records.begin(), r->records.end());
    return Ok();
  });
  r->written = bool(st);
  if (!st && !r->records.empty())
    logf("couldn't record pid {} as held at the decoy gate: {}", r->records.front().PID, st.error().Text());
}

void Core::endGateRecord(const std::shared_ptr<gateRecord>& r) {
  if (!r) return;
  std::lock_guard l(r->mu);
  if (r->ended) return;
  r->ended = true;
  if (!r->written) return;
  dropPending(r->records);
}

void Core::dropPending(const std::vector<config::FrozenProcess>& records) {
  // Mostly the decision's frozen record has taken them out already: a look
  // that finds none left spares a turn at the state's lock.
  if (auto st = Ops.LoadState(); st && !pendingLeft(**st, records)) return;
  (void)Ops.UpdateState([&](config::State& st) -> Status { return erasePending(st, records); });
}

void Core::letGateGo(gated& g, std::string_view why) {
  // Only what this hold owns, and only the very process it held: an ID that
  // names a later process now (one held at its own open, say) is not this
  // hold's to let go.
  std::vector<uint32_t> pids;
  if (g.record) {
    std::lock_guard l(g.record->mu);
    g.record->widened = true;  // a hold that ends takes nothing more
    for (const config::FrozenProcess& r : g.record->records) pids.push_back(r.PID);
  }
  logf("{} (pid {}) was held as it opened a decoy; {}: let go", shown(g.image), g.pids.empty() ? 0 : g.pids.front(),
       why);
  if (g.record) (void)release(g.record->owner, pids);
  endGateRecord(g.record);
}

std::vector<detect::Access> Core::gateSweep() {
  const Time now = qvl::Now();
  // The record of holds forgets the processes that ended, every little
  // while, and at once past its size.
  maybePruneHolds();
  std::vector<std::pair<uint32_t, int64_t>> due;
  due.reserve(kMaxGates);  // the gate holds no more, so nothing is made under the book's lock
  {
    auto b = book.lock();
    for (const auto& [key, g] : b->gates)
      if (now.Sub(g.offered) >= kGateReoffer && due.size() < kMaxGates) due.push_back(key);
  }
  std::vector<detect::Access> out;
  std::vector<gated> ended;
  for (const auto& [pid, created] : due) {
    const bool alive = created == 0 || Ops.CreateTime(pid) == created;
    if (!alive) {
      if (auto g = takeGate(procKey{pid, created})) ended.push_back(std::move(*g));
      continue;  // else taken over meanwhile
    }
    std::shared_ptr<const detect::Access> again;
    {
      auto b = book.lock();
      auto it = b->gates.find(procKey{pid, created});
      if (it == b->gates.end()) continue;  // taken over meanwhile
      it->second.offered = now;
      again = it->second.offer;
    }
    if (again) out.push_back(*again);
  }
  for (gated& g : ended) letGateGo(g, "it ended before its open was decided");
  return out;
}

void Core::gateRelease() {
  std::map<procKey, gated> taken;
  book.lock()->gates.swap(taken);
  std::vector<gated> all;
  for (auto& [key, g] : taken) all.push_back(std::move(g));
  for (gated& g : all) letGateGo(g, "the service is stopping before its open was decided");
  settleReads({}, true, true);  // the gate closes: nothing is asked any more
}

bool Core::joined(Decision& d) {
  const detect::Access& a = d.access;
  std::optional<alerts::Alert> copy;
  bool quiet = false;
  std::string heldBy;  // the alert that holds the program, when it does
  {
    auto s = state.lock();
    d.cfg = s->cfg;
    d.classifier = s->classifier;
    if (d.hit.ID.empty()) {  // a decoy file; a trap's hit is made already
      auto name = s->baitNames.find(d.baitID);
      d.hit = alerts::BaitHit{.ID = d.baitID,
                              .Name = name == s->baitNames.end() ? std::string() : name->second,
                              .Path = a.Path,
                              .Access = d.word,
                              .Time = a.Time};
    }
    if (!a.Alias.empty() && d.word != "delete")
      if (auto own = s->ownDeletes.find(d.baitID); own != s->ownDeletes.end()) own->second.used = true;

    auto it = incidentOf(s->incidents, a.PID, a.CreateTime);
    if (it == s->incidents.end()) return false;
    incident& inc = it->second;
    const alerts::Alert& al = *inc.alert;
    const bool critical = al.Tier == config::kCritical;
    bool drop = false;
    if (d.sweep.size() >= 3 && !(al.Verdict.NoStop || (critical && !al.Verdict.KeepRunning))) drop = true;
    if (d.wreck.size() >= 2 && !inc.wrecked && !(critical && al.Did(config::kFreeze))) drop = true;
    if (d.trap && !critical) drop = true;
    if (inc.quiet && d.word != "read") drop = true;
    if (!critical && d.hostRead && !al.Verdict.Host) drop = true;
    if (drop) {
      s->incidents.erase(it);
      bookIncidents(*s);
      return false;
    }
    const Time now = qvl::Now();
    // A process whose ID now names another program must not join. The
    // access's own start time says which process acted, so a reader that
    // exited while its first decision ran still joins it; without one, the
    // one Ops call made under the lock asks, and a process gone since can't.
    if (now.Sub(inc.last) >= kIncidentWindow) return false;
    if (inc.createTime != 0 && (a.CreateTime != 0 ? a.CreateTime : Ops.CreateTime(a.PID)) != inc.createTime)
      return false;
    // A read is judged as a read: an incident of another kind, or one whose
    // hold failed, says nothing of it. It is decided, and its alert is the
    // incident's.
    if (d.read && (!inc.takesReads() || (d.tookFrom && !inc.holds))) {
      d.joinAlert = inc.alert;
      return false;
    }
    inc.last = now;
    if (inc.holds) heldBy = inc.alert->ID;
    copy = addHit(*inc.alert, d.hit);
    quiet = inc.quiet;
  }
  // What this access holds (the gate's hold of its open) goes to the alert
  // that holds the program; an incident that let it run lets it run.
  if (!heldBy.empty()) handOver(d, heldBy);
  if (!copy) return true;  // the alert has this hit already
  (void)Ops.SaveAlert(*copy);  // kept on the alert in memory; a later save carries it
  if (!copy->Test) touchCount(a, quiet);
  return true;
}

bool Core::final(Decision& d) {
  const detect::Access& a = d.access;
  const classify::Classifier& c = *d.classifier;
  // 23: the signature.
  d.sig = d.image.empty() ? provenance::Result{} : verify(d.image);
  // 24: a possible genuine app whose signature wasn't checked gets a longer
  // check.
  const bool slow = !d.image.empty() && d.sig.NotItsDoing() && c.UserWritable(d.image) &&
                    c.OwnerCandidate(d.image, d.bait);
  bool unchecked = false;
  if (slow) {
    if (d.frozen.empty() && d.touchable && has(actionsFor(d, config::kCritical), config::kFreeze)) freeze(d);
    if (auto release = longHold()) {
      d.releaseSlot = std::move(*release);
      if (!d.releasePending && !d.frozen.empty() && !d.test)
        d.releasePending = pendingHold(d.frozen, d.image, &d.frozenTimes);
      d.sig = Ops.VerifyWithin(d.image, kCheckWithin);
    } else {
      logf("{}: {} long checks under way already; not checked longer", shown(d.image), kMaxLongHolds);
    }
    unchecked = d.sig.Unknown;
  }
  // 25: the final verdict.
  d.verdict = judge.final(c, d.image, a.PID, d.bait, d.sig);
  if (slow && unchecked) {
    classify::Verdict v;
    v.Tier = config::kCritical;
    v.Reasons = {fmt::format("{} is where the genuine app installs, but QVL couldn't check its signature even in {}s: "
                             "it isn't let go on its place alone",
                             shown(BaseName(d.image)), kCheckWithin.count()),
                 d.sig.String()};
    d.verdict = std::move(v);
  }
  d.verdict = tookFromHeld(d, d.verdict);
  // 26: the detectors and traps again.
  if (d.sweep.size() >= 3 && !c.SweepExempt(d.image, a.PID, &d.sig)) d.verdict = sweepVerdict(d.sweep, d.verdict);
  if (d.wreck.size() >= 2 && (d.verdict.NoStop || !c.SweepExempt(d.image, a.PID, &d.sig)) &&
      (d.scriptDeleter || !(d.sig.Valid && d.sig.Signer == "Apple")))
    d.verdict = wreckVerdict(d.wreck, d.word, d.verdict);
  if (a.Op == detect::Op::Password) {
    d.verdict = passwordVerdict(a.Password.get());
  } else if (d.trap) {
    d.verdict = trapVerdict(d, d.verdict);
  }
  // 27: a system program with injected code.
  if (!d.test && !d.verdict.Builtin && !d.verdict.DecoyOwner && d.verdict.Tier != config::kCritical &&
      d.word == "read" && c.SystemBinary(d.image) && Ops.UserSession(a.PID) && !Ops.Elevated(a.PID)) {
    const Injection inj = Ops.InjectedCode(a.PID);
    if (!inj.Note.empty() && inj.Certain) {
      classify::Verdict v;
      v.Tier = config::kCritical;
      v.Reasons.push_back(fmt::format("{} is part of macOS, but {}", shown(BaseName(d.image)), inj.Note));
      v.Reasons.insert(v.Reasons.end(), d.verdict.Reasons.begin(), d.verdict.Reasons.end());
      d.verdict = std::move(v);
    } else if (!inj.Note.empty()) {
      d.verdict.Reasons.push_back(inj.Note);
    }
  }
  // 28: evasion.
  if (!d.test && !d.verdict.Builtin && d.word == "read") {
    if (d.disguise) {
      d.verdict = evasive(d.verdict,
                          "it's a copy of QVL's own program reading a bait without root: QVL never does that, so "
                          "something is using it as a disguise");
    } else {
      if (!d.tricksAllowed && !d.image.empty() && d.evasive)
        d.tricksAllowed = c.TricksAllowed(d.image, a.PID, d.baitID, &d.sig);
      if (!d.tricksAllowed.value_or(false)) {
        if (a.SecondName) {
          d.verdict = evasive(d.verdict, "it read this through a second name it gave the file (" + shown(a.Alias) +
                                             ", a hard link): a trick to read a file without appearing to");
        } else if (!d.evasionWhy.empty()) {
          d.verdict = evasive(d.verdict, d.evasionWhy);
        }
      }
    }
  }
  // 29: a side-loaded library.
  if (!d.verdict.Evasion && !d.verdict.ByRule && d.sig.Valid && c.UserWritable(d.image) &&
      (d.verdict.DecoyOwner || (!d.verdict.Ignored && d.verdict.Tier != config::kCritical))) {
    if (!d.releaseSlot)
      if (auto release = longHold()) d.releaseSlot = std::move(*release);
    std::chrono::nanoseconds budget = std::chrono::seconds(3);
    if (d.releaseSlot) {
      budget = kCheckWithin;
      if (!d.releasePending && !d.frozen.empty() && !d.test)
        d.releasePending = pendingHold(d.frozen, d.image, &d.frozenTimes);
    }
    const SideLoad side = Ops.SideLoaded(a.PID, d.image, budget);
    if (!side.Module.empty()) {
      classify::Verdict v;
      v.Tier = config::kCritical;
      v.Reasons = {fmt::format("{} is signed, but it's running a DLL from its own folder that nothing vouches for "
                               "({}: {}): that's how stealers ride inside legitimate programs",
                               shown(BaseName(d.image)), shown(BaseName(side.Module)), side.Why),
                   "the DLL: " + shown(side.Module)};
      v.Reasons.insert(v.Reasons.end(), d.verdict.Reasons.begin(), d.verdict.Reasons.end());
      v.Swept = d.verdict.Swept;
      d.verdict = std::move(v);
    } else if (!side.Note.empty()) {
      d.verdict.Reasons.push_back("QVL couldn't check everything it loaded from its own folder: " + side.Note);
    }
  }
  // 30: ignored after all.
  if (d.verdict.Ignored) {
    d.letRun = true;
    letGo(d);
    Ops.Logf(ignoredLine(d, d.image, d.verdict));
    if (!d.test) touchCount(a, true);
    return false;
  }
  // 31: a team of programs.
  if (!d.test && d.word == "read" && !d.verdict.DecoyOwner && !d.verdict.Builtin && !d.verdict.Host &&
      !d.home.quiet && sweepable(a.PID) && !c.SweepExempt(d.image, a.PID, &d.sig)) {
    Team team = joinTeam(a.PID, d.baitID, d.image, d.decided);
    if (!team.members.empty() && d.verdict.Swept.size() < 3) {
      d.verdict = teamVerdict(team.units, team.members.size(), d.verdict);
      for (teamRead& m : team.members)
        if (m.pid != a.PID) d.team.push_back(std::move(m));
    }
  }
  // 32: a browser carrying someone else's code. This system has no browser
  // facts, so no instance and no plan come of it.
  std::optional<hostPlan> plan;
  if (d.verdict.Host && !d.test) {
    if (auto inst = hostFacts(a.PID, d.image)) d.releaseHost = lockHost(*inst);
    if (hostPlan p = hostPlanFor(c, a.PID, d.image, true); !p.unsupported) plan = std::move(p);
    if (d.word == "read" && snapshotReader(a)) {
      if (const std::string copy = snapshotCopy(d.baitID, a.Path, a.Time); !copy.empty()) {
        d.letRun = true;
        letGo(d);
        logf("{} (pid {}): {}", shown(d.image), a.PID, snapshotWhy(d.image, a.Path, copy));
        touchCount(a, true);
        return false;
      }
    }
  }
  if (plan) {
    if (plan->gone) {
      d.verdict = goneVerdict(d.image, d.verdict);
    } else if (plan->stop) {
      d.verdict = stopVerdict(*plan, d.image, d.verdict);
    } else if (stillUnadopted(d)) {
      d.verdict = keepVerdict(*plan, d.image, d.verdict);
    } else {
      d.verdict = tookVerdict(d.image, d.baitID);  // the browser made the profile its own after all
    }
  }
  // 33: a fake profile the genuine app took up.
  if (d.verdict.DecoyOwner && !d.verdict.Host && embedded(d.baitID)) d.verdict = tookVerdict(d.image, d.baitID);
  // 34.
  if (!d.startedAs.empty())
    d.verdict.Reasons.push_back("its file was renamed after it started (it was started as " + shown(d.startedAs) + ")");
  return true;
}

// ---- Freezing and what is given back ----------------------------------------------

void Core::freeze(Decision& d) {
  TreeFreeze tf = holdTree(d.owner, d.access.PID, d.image, d.frozenTimes);
  d.frozen = std::move(tf.PIDs);  // what it holds counts, even with an error
  const Time from = d.access.Time.IsZero() ? d.entry : d.access.Time;
  d.frozenAt = qvl::Now();
  d.latency = d.frozenAt.Sub(from);
  if (d.frozen.empty()) return;
  // Recorded at once, so that a service stop before containment has recorded
  // them lets them run again at the next start.
  if (!d.test && !d.releasePending) {
    d.releasePending = pendingHold(d.frozen, d.image, &d.frozenTimes);
  } else {
    for (uint32_t pid : d.frozen) d.frozenTimes.emplace(pid, Ops.CreateTime(pid));
  }
}

void Core::bookRun(const Decision& d) {
  // Only a read held for this judgement: a read judged after the fact
  // vouches for nothing to come.
  if (!d.read || !d.heldFirst || d.baitID.empty()) return;
  const auto it = d.frozenTimes.find(d.access.PID);
  int64_t created = d.createTime != 0 ? d.createTime : d.access.CreateTime;
  if (created == 0) created = it != d.frozenTimes.end() ? it->second : Ops.CreateTime(d.access.PID);
  if (created != 0) bookLetRun(d.access.PID, d.baitID, letRun{.createTime = created, .at = qvl::Now()});
}

void Core::letGo(Decision& d) {
  if (d.letRun) bookRun(d);
  (void)release(d.owner, d.frozen, d.letRun && d.read ? d.baitID : std::string());
  d.frozen.clear();
}

void Core::adoptGate(Decision& d) {
  const detect::Access& a = d.access;
  const int64_t created = d.createTime != 0 ? d.createTime : Ops.CreateTime(a.PID);
  std::optional<gated> g = takeGate(procKey{a.PID, created});
  if (!g) return;
  const std::vector<config::FrozenProcess> records = widenGate(g->record);
  for (const config::FrozenProcess& r : records) {
    d.frozenTimes.emplace(r.PID, r.CreateTime);
    if (std::ranges::find(d.frozen, r.PID) == d.frozen.end()) d.frozen.push_back(r.PID);
  }
  takeOverGate(d, g->record, records);
  d.releasePending = [this, r = g->record, first = std::move(d.releasePending)] {
    if (first) first();
    endGateRecord(r);
  };
  if (d.frozenAt.IsZero()) {
    d.frozenAt = g->at;
    const Time from = a.Time.IsZero() ? d.entry : a.Time;
    d.latency = std::max(std::chrono::nanoseconds(0), g->at.Sub(from));
  }
}

void Core::handOver(Decision& d, const std::string& alert_id) {
  if (d.frozen.empty()) return;
  // What the alert records frozen is its own: taken from the decision or
  // gate hold that holds it now, so that no mild verdict of theirs lets it
  // run while the alert says it is frozen.
  takeFrozen(d);
  if (d.frozen.empty()) return;
  std::vector<config::FrozenProcess> entries;
  for (uint32_t pid : d.frozen) {
    auto it = d.frozenTimes.find(pid);
    const int64_t created = it != d.frozenTimes.end() ? it->second : Ops.CreateTime(pid);
    auto img = Ops.ImagePath(pid);
    entries.push_back(config::FrozenProcess{.PID = pid,
                                            .CreateTime = created,
                                            .Image = img ? *img : std::string(),
                                            .AlertID = alert_id,
                                            .Since = qvl::Now()});
  }
  const Status st = record([&](config::State& s) -> Status {
    addFrozen(s, entries);
    (void)erasePending(s, entries);
    return Ok();
  });
  if (!st) {
    // Kept frozen with their pending records, for the next start to settle.
    logf("alert {}: couldn't record what pid {} was held with in QVL's state: {}", alert_id, d.access.PID,
         st.error().Text());
    d.releasePending = nullptr;
  }
  moveHolds(d.owner, kAlertHold);
  Ops.Hold(d.frozen);
  d.frozen.clear();
}

void Core::takeFrozen(Decision& d) {
  std::vector<config::FrozenProcess> records;
  for (uint32_t pid : d.frozen) {
    const auto it = d.frozenTimes.find(pid);
    const int64_t created = it != d.frozenTimes.end() && it->second != 0 ? it->second : startOf(pid);
    if (created != 0) records.push_back(config::FrozenProcess{.PID = pid, .CreateTime = created});
  }
  std::vector<uint32_t> held;
  for (const config::FrozenProcess& r : takeHolds(d.owner, records, kFromDecisions | kFromGates)) {
    held.push_back(r.PID);
    d.frozenTimes[r.PID] = r.CreateTime;
  }
  d.frozen = std::move(held);
}

void Core::finish(Decision& d) noexcept {
  // Each step is on its own: one failing must not keep the next from running.
  try {
    // The gate's own access, ended before this decision took its hold over
    // (its decoy was retired meanwhile, say): the hold ends with it. A hold
    // of the process at another decoy's open, made since this decision let
    // it run, waits for its own.
    if (d.access.Gate) {
      if (std::optional<gated> g = takeGate(procKey{d.access.PID, d.access.CreateTime}, d.access.Path))
        letGateGo(*g, "its open needed no decision");
    }
  } catch (...) {
  }
  try {
    if (d.letRun) bookRun(d);
  } catch (...) {
  }
  try {
    // What the decision still owns is let go; what another hold or an alert
    // owns stays as it is.
    if (!d.frozen.empty()) letGo(d);
  } catch (...) {
  }
  try {
    maybePruneHolds();  // whether or not the gate runs
  } catch (...) {
  }
  try {
    if (d.releaseSlot) std::exchange(d.releaseSlot, nullptr)();
  } catch (...) {
  }
  try {
    if (d.releasePending) std::exchange(d.releasePending, nullptr)();
  } catch (...) {
  }
  try {
    if (d.releaseHost) std::exchange(d.releaseHost, nullptr)();
  } catch (...) {
  }
}

std::vector<config::Action> Core::actionsFor(const Decision& d, std::string_view tier) const {
  if (d.test) return {config::kFreeze};
  if (d.word == "delete") {
    if (tier != config::kCritical) return {};
    if (d.scriptDeleter && d.wreck.size() < 2) return {};
  }
  if (!d.cfg) return {};
  return d.cfg->ActionsFor(tier, d.decided);
}

bool Core::testNames(uint32_t pid) const {
  const auto req = Ops.PendingTest();
  if (!req || req->PID != pid) return false;
  if (req->Nonce != std::to_string(pid)) return false;
  if (qvl::Now().Sub(req->Since) > kTestLife) return false;
  // The request as the test command writes it names its reader by ID alone;
  // one that gives a start time names that process and no later one.
  return req->CreateTime == 0 || Ops.CreateTime(pid) == req->CreateTime;
}

provenance::Result Core::verify(const std::string& image) const { return Ops.VerifyWithin(image, kCheckWithin); }

std::optional<std::function<void()>> Core::longHold() {
  if (longHolds.fetch_add(1) + 1 > kMaxLongHolds) {
    longHolds.fetch_sub(1);
    return std::nullopt;
  }
  return [this] { longHolds.fetch_sub(1); };
}

std::function<void()> Core::pendingHold(const std::vector<uint32_t>& pids, const std::string& image,
                                        std::map<uint32_t, int64_t>* times) {
  std::vector<config::FrozenProcess> records;
  const Time now = qvl::Now();
  for (uint32_t pid : pids) {
    const int64_t created = Ops.CreateTime(pid);
    if (times) times->emplace(pid, created);
    records.push_back(config::FrozenProcess{.PID = pid, .CreateTime = created, .Image = image, .Since = now});
  }
  (void)Ops.UpdateState([&](config::State& st) {
    st.Pending.insert(st.Pending.end(), records.begin(), records.end());
    return Ok();
  });
  return [this, records] { dropPending(records); };
}

// ---- Small functions ---------------------------------------------------------------

bool Core::repeat(const std::string& image, const std::string& id, const qvl::Time& at) {
  const std::string key = paths::Clean(image) + "|" + id;
  auto s = state.lock();
  if (auto it = s->seen.find(key); it != s->seen.end() && at.Sub(it->second) < kRepeatFor) return true;
  if (s->seen.size() > kMaxSeen) {
    std::erase_if(s->seen, [&](const auto& kv) { return at.Sub(kv.second) >= kRepeatFor; });
    if (s->seen.size() > kMaxSeen) s->seen.clear();
  }
  s->seen[key] = at;
  return false;
}

std::optional<alerts::Alert> Core::addHit(alerts::Alert& alert, const alerts::BaitHit& hit) {
  if (std::ranges::any_of(alert.Baits, [&](const alerts::BaitHit& h) { return h.SameHit(hit); })) return std::nullopt;
  alert.Baits.push_back(hit);
  return alert;
}

void Core::closeIncident(const std::shared_ptr<alerts::Alert>& alert) {
  auto s = state.lock();
  std::erase_if(s->incidents, [&](const auto& kv) { return kv.second.alert == alert; });
  bookIncidents(*s);
}

namespace {

// Judged on its own, without a decoy, the program is critical.
bool criticalAlone(const Core& core, const classify::Classifier& c, uint32_t pid, const std::string& image) {
  const provenance::Result sig = core.verify(image);
  if (sig.Unchecked == "slow" && !c.UserWritable(image)) return false;
  const classify::Verdict v = core.judge.final(c, image, pid, classify::Bait{}, sig);
  return !v.Ignored && v.Tier == config::kCritical;
}

}  // namespace

bool Core::partOfIt(const classify::Classifier& c, uint32_t pid, const std::string& image) const {
  if (image.empty() || !touchable(pid, image) || !Ops.UserSession(pid) || Ops.IsSelf(image) || Ops.Elevated(pid))
    return false;
  return criticalAlone(*this, c, pid, image);
}

std::vector<uint32_t> Core::copiesOf(const std::string& image, uint32_t caught) const {
  std::vector<uint32_t> pids = Ops.RunningImage(image);
  if (!classify::ScriptHost(image)) return pids;
  const std::string cmd = caught == 0 ? std::string() : Ops.CommandLine(caught);
  if (cmd.empty()) return {};
  std::erase_if(pids, [&](uint32_t pid) { return pid == caught || Ops.CommandLine(pid) != cmd; });
  return pids;
}

bool Core::goneButPartOfIt(const classify::Classifier& c, const std::string& image) const {
  if (image.empty() || image.find_first_of("/\\") == std::string::npos) return false;
  if (c.ProtectedProcess(image) || Ops.IsSelf(image)) return false;
  return criticalAlone(*this, c, 0, image);
}

bool Core::isFrozen(uint32_t pid, int64_t createTime) const {
  const auto st = Ops.LoadState();
  return st && among((*st)->Frozen, pid, createTime);
}

std::vector<config::Action> keepGoing(std::vector<config::Action> actions, const classify::Verdict& v) {
  if (!v.NoStop) return actions;
  std::erase_if(actions, [](const config::Action& a) {
    return a == config::kFreeze || a == config::kKill || a == config::kBlockProgram || a == config::kIsolate ||
           a == config::kDisableAdapters;
  });
  return actions;
}

bool quietly(const alerts::Alert& alert, const classify::Verdict& v) {
  return !alert.Test && alert.Kind == "read" && v.Tier == config::kInfo && alert.Actions.empty() && !v.DecoyOwner &&
         !v.Host && !v.Evasion && !v.Ignored && v.Swept.empty();
}

bool oldNews(const qvl::Time& at, const alerts::Alert& alert) { return !at.IsZero() && at.Before(alert.Time); }

}  // namespace qvl::engine::detail
