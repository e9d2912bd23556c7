// The engine's operations with logic of their own: freezing and holding
// process trees (each freeze notes the process's start time, so that a later
// resume or kill never signals a process that took over the ID), the desktop
// and phone notices, the test request, the own-program test and the file-hash
// cache behind it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "alerts/alerts.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "classify/classifier.h"
#include "config/secrets.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "service/server.h"

namespace qvl::service {

namespace {

// The test request file is small; anything larger is not one.
constexpr size_t kTestFileMax = 64u << 10;

// A file's identity and version: device, inode, size, modification and
// change times. A link retargeted, a file replaced or rewritten in place
// gives another key.
std::string fileKey(const struct stat& st) {
  return fmt::format("{:x}:{:x}|{}|{}.{:09}|{}.{:09}", static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

// A program's identity and size, without reading it.
server::Print identityOf(const std::string& path) {
  server::Print p;
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return p;
  p.dev = st.st_dev, p.ino = st.st_ino, p.size = st.st_size;
  return p;
}

void hashInto(server::Print& p, const std::string& path) {
  if (p.size < 0) return;
  auto f = paths::OpenRegular(path);
  if (!f) return;
  auto h = procinfo::FileSHA256(*f);
  if (h) p.hash = *h;
}

std::optional<session::AppPerson> personOf(uint32_t uid) {
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  session::AppPerson p;
  p.UID = uid;
  p.Name = res->pw_name ? res->pw_name : "";
  p.Home = res->pw_dir ? res->pw_dir : "";
  return p;
}

}  // namespace

// ---- The own program and the hash cache ------------------------------------------

namespace {

// The hash of the file open as `f`, whose status is `st`, through the cache.
std::string cachedHash(Guarded<std::map<std::string, std::string>>& cache, const File& f, const struct stat& st) {
  const std::string key = fileKey(st);
  if (auto c = cache.lock(); c->contains(key)) return c->at(key);
  auto h = procinfo::FileSHA256(f);
  const std::string sum = h ? *h : "";
  auto c = cache.lock();
  if (c->size() >= kHashCacheMax) c->clear();
  (*c)[key] = sum;
  return sum;
}

}  // namespace

// One descriptor gives both the key and the hash: what is hashed is exactly
// the file the key names, whatever a link points at meanwhile. Only ordinary
// files are opened (never a FIFO or a device).
std::string server::hashFile(const std::string& path) {
  auto f = paths::OpenRegular(path);
  if (!f) return "";
  struct stat st {};
  if (fstat(f->Fd(), &st) != 0) return "";
  return cachedHash(hashes, *f, st);
}

void server::knowOwn() {
  own.self = identityOf(selfExe);
  own.cli = identityOf(cliExe);
}

void server::hashOwn() {
  std::call_once(own.once, [this] {
    hashInto(own.self, selfExe);
    hashInto(own.cli, cliExe);
  });
}

// Asked on the road to the early freeze, so it must not read the service's
// program (tens of megabytes) there: the file itself is known by its device
// and inode, and a copy must have the same size before any hash is compared.
bool server::isSelf(const std::string& path) {
  if (path.empty()) return false;
  auto f = paths::OpenRegular(path);
  if (!f) return false;
  struct stat st {};
  if (fstat(f->Fd(), &st) != 0) return false;
  const auto size = static_cast<int64_t>(st.st_size);
  for (const Print* p : {&own.self, &own.cli})
    if (p->size >= 0 && p->dev == st.st_dev && p->ino == st.st_ino && p->size == size) return true;
  if (size != own.self.size && size != own.cli.size) return false;
  hashOwn();  // made at start already, unless this comes first
  const std::string h = cachedHash(hashes, *f, st);
  return !h.empty() && (h == own.self.hash || h == own.cli.hash);
}

// ---- Freezing, holds, resuming, killing -------------------------------------------

void server::noteFrozen(const std::vector<uint32_t>& pids) {
  for (uint32_t pid : pids) {
    auto ct = procinfo::CreateTime(pid);
    if (!ct) continue;
    std::map<uint32_t, int64_t> full;  // freed outside the lock, as the entry is made (the gate takes it)
    {
      auto m = frozen.lock();
      if (m->size() >= kHashCacheMax && !m->contains(pid)) m->swap(full);
    }
    PutOutsideLock(frozen, pid, *ct);
  }
}

int64_t server::frozenAt(uint32_t pid) {
  auto m = frozen.lock();
  auto it = m->find(pid);
  return it == m->end() ? 0 : it->second;
}

engine::TreeFreeze server::SuspendTree(uint32_t pid) {
  procinfo::TreeFreeze t = procinfo::SuspendTree(pid);
  const bool shared = procinfo::CountHeldAlready(pid, t);
  noteFrozen(t.pids);
  if (!t.err) logf("freezing pid {}: {} ({} frozen)", pid, t.err.error().Text(), t.pids.size());
  else if (shared) logf("freezing pid {}: held by QVL already ({} frozen)", pid, t.pids.size());
  return heldNow(std::move(t));
}

engine::TreeFreeze server::heldNow(procinfo::TreeFreeze t) {
  // What was held already is held now too: listed with what this freeze
  // froze, and named, so that the engine knows whose hold it is.
  for (uint32_t p : t.already)
    if (std::ranges::find(t.pids, p) == t.pids.end()) t.pids.push_back(p);
  return {std::move(t.pids), std::move(t.err), std::move(t.already)};
}

engine::TreeFreeze server::HoldAtOpen(uint32_t pid) {
  procinfo::TreeFreeze t = procinfo::HoldAtOpen(pid);
  (void)procinfo::CountHeldAlready(pid, t);
  noteFrozen(t.pids);
  if (!t.err) logf("freezing pid {} at the decoy gate: {} ({} frozen)", pid, t.err.error().Text(), t.pids.size());
  return heldNow(std::move(t));
}

bool server::freezable(uint32_t pid) {
  // Never freeze what can't be named, a copy of the service, or a process
  // with root rights: freezing those could stop the system itself.
  auto img = procinfo::ImagePath(pid);
  if (!img || img->empty()) return false;
  if (isSelf(*img)) return false;
  return !procinfo::Elevated(pid);
}

std::vector<uint32_t> server::SuspendMore(uint32_t pid, const std::vector<uint32_t>& already) {
  return SuspendMoreTold(pid, already).PIDs;
}

engine::TreeFreeze server::SuspendMoreTold(uint32_t pid, const std::vector<uint32_t>& frozen) {
  const std::set<uint32_t> leave(frozen.begin(), frozen.end());
  engine::TreeFreeze t;
  t.PIDs = procinfo::SuspendTreeExcept(pid, leave, [this](uint32_t p) { return freezable(p); }, &t.Already);
  noteFrozen(t.PIDs);
  return t;
}

engine::TreeFreeze server::HoldStartedBy(uint32_t pid, const std::vector<uint32_t>& held) {
  // What a freeze may take, but never one of the system's protected
  // programs, which the engine never freezes either: which programs those
  // are does not depend on the settings, so a classifier of this function's
  // own answers as the engine's does.
  static const classify::Classifier settingsFree;
  const auto holdable = [this](uint32_t p) {
    if (!freezable(p)) return false;
    auto img = procinfo::ImagePath(p);
    return img && !settingsFree.ProtectedProcess(*img);
  };
  std::set<uint32_t> leave(held.begin(), held.end());
  procinfo::TreeFreeze t;
  std::vector<uint32_t>& pids = t.pids;
  pids = procinfo::SuspendTreeExcept(pid, leave, holdable, &t.already);
  leave.insert(pids.begin(), pids.end());
  leave.insert(t.already.begin(), t.already.end());
  const procinfo::GroupHold group = procinfo::HoldGroup(pid, leave, holdable);
  if (group.overBound != 0) {
    std::string besides;
    if (const size_t spared = group.otherAccount + group.refused; spared != 0)
      besides = fmt::format(" and {} it never holds (another account's, root's, protected or QVL's own)", spared);
    logf("decoy gate: held {} of pid {}'s process group; left {} others running{}", group.pids.size(), pid,
         group.overBound, besides);
  }
  pids.insert(pids.end(), group.pids.begin(), group.pids.end());
  t.already.insert(t.already.end(), group.already.begin(), group.already.end());
  noteFrozen(pids);
  return heldNow(std::move(t));
}

void server::Hold(const std::vector<uint32_t>& pids) {
  for (uint32_t pid : pids) {
    auto ct = procinfo::CreateTime(pid);
    if (!ct) continue;
    if (auto s = procinfo::Hold(pid, *ct); !s) logf("hold pid {}: {}", pid, s.error().Text());
  }
}

void server::Resume(const std::vector<uint32_t>& pids) {
  // Home is where the hold record says, which outlives a restart of this
  // service.
  auto st = config::LoadState();
  for (uint32_t pid : pids) {
    const int64_t ct = frozenAt(pid);
    std::vector<std::string> home;
    if (st)
      for (const auto* list : {&st->Frozen, &st->Pending})
        for (const config::FrozenProcess& f : *list)
          if (f.PID == pid && (ct == 0 || f.CreateTime == 0 || f.CreateTime == ct) && !f.HomeGroups.empty())
            home = f.HomeGroups;
    (void)procinfo::Resume(pid, ct, home);
  }
}

Status server::KillTree(uint32_t pid) { return procinfo::KillTree(pid, frozenAt(pid)); }

// ---- Alerts and notices --------------------------------------------------------

Status server::SaveAlert(const alerts::Alert& a) {
  auto s = alerts::SaveFromService(a);
  publishSoon();
  undoOnAlert(a);
  return s;
}

Result<bool> server::runNotify(std::string_view input) {
  return notifyCommand ? notifyCommand(input) : session::LaunchWithInput(cliExe, input, {"notify"});
}

void server::NotifyDesktop(const alerts::Alert& a) {
  const std::string full = notify::MarshalEnvelope(notify::Envelope{.Alert = a});
  if ((a.Test || a.Tier != "info") && offerApp) {
    const bool took = offerApp(a, [this, full](uint32_t uid) {
      Result<bool> r = Fail("no such account");
      if (notifyCommandFor) {
        r = notifyCommandFor(uid, full);
      } else if (auto person = personOf(uid)) {
        auto l = session::LaunchAppFor(cliExe, full, {"notify"}, *person);
        r = l ? Result<bool>(true) : Result<bool>(Fail(l.error()));
      }
      if (!r) logf("desktop notify (session {}): {}", uid, r.error().Text());
    });
    if (took) {
      alerts::Alert t;
      t.ID = a.ID;
      t.Time = a.Time;
      t.Kind = a.Kind;
      t.Tier = a.Tier;
      t.Title = "QVL: " + a.Title;
      t.Summary = a.Summary;
      t.Test = a.Test;
      t.Status = a.Status;
      if (auto r = runNotify(notify::MarshalEnvelope(notify::Envelope{.Alert = std::move(t), .ToastOnly = true})); !r)
        logf("desktop notify (toast): {}", r.error().Text());
      return;
    }
  }
  auto r = runNotify(full);
  if (!r) logf("desktop notify: {}", r.error().Text());
  else if (!*r) logf("desktop notify: nobody logged in; alert {} kept in history", a.ID);
}

void server::NotifyPhone(const alerts::Alert& a) {
  config::PhoneConfig phone;
  std::shared_ptr<notify::DialCache> dial;
  {
    auto in = mu.lock();
    phone = in->secrets.Phone;
    dial = in->dial;
  }
  if (phone.Kind.empty()) return;
  if (!dial) dial = std::make_shared<notify::DialCache>();
  phones.Go("phone alert", [this, phone = std::move(phone), dial, m = notify::FromAlert(a), id = a.ID,
                            test = a.Test](std::stop_token st) {
    safe("phone alert", [&] { sendPhone(phone, dial, m, id, test, st); });
  });
}

void server::sendPhone(config::PhoneConfig phone, std::shared_ptr<notify::DialCache> dial, notify::Message m,
                       std::string id, bool test, std::stop_token st) {
  const notify::Sender sender{.Phone = std::move(phone), .Cache = dial.get()};
  auto record = [&](bool sent, const std::string& err, bool retrying) {
    if (!test) return;
    if (auto s = config::SaveTestPhone(id, sent, err, retrying); !s)
      logf("phone alert for test {}: {}", id, s.error().Text());
  };
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const notify::Context ctx{st, std::chrono::steady_clock::now() + 30s};
    auto s = sender.Send(ctx, m);
    if (s) {
      logf("phone alert sent for {}", id);
      record(true, "", false);
      return;
    }
    last = s.error().Text();
    if (attempt == 0) record(false, last, true);
    if (!Task::Wait(st, std::chrono::seconds(2 << attempt))) return;
  }
  logf("phone alert failed for {}: {}", id, last);
  record(false, last, false);
}

// ---- The test request ----------------------------------------------------------

std::optional<engine::TestRequest> server::PendingTest() {
  auto f = paths::OpenRegular(paths::TestFile());
  if (!f) return std::nullopt;
  struct stat st {};
  if (fstat(f->Fd(), &st) != 0 || static_cast<size_t>(st.st_size) > kTestFileMax) return std::nullopt;
  auto text = f->ReadAll();
  if (!text) return std::nullopt;
  engine::TestRequest r;
  if (!engine::UnmarshalTestRequest(*text, r)) return std::nullopt;
  // A "since" far ahead of the clock is no fresher than an old one: after the
  // clock is set back it would otherwise stay valid for the whole step.
  const Time now = Now();
  if (r.Since.After(now.Add(kTestAhead)) || now.Sub(r.Since) > kTestFresh) return std::nullopt;
  return r;
}

void server::ClearTest() { unlink(paths::TestFile().c_str()); }

// ---- Spans -----------------------------------------------------------------------

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? static_cast<uint64_t>(-n) : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, uint64_t unit, int digits) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return s;
    std::string f = fmt::format("{:0{}}", rest, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + frac(u, 1000, 3) + "µs";
  if (u < 1000'000'000) return sign + frac(u, 1000'000, 6) + "ms";
  std::string out;
  const uint64_t h = u / 3600'000'000'000ULL;
  u %= 3600'000'000'000ULL;
  const uint64_t m = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += frac(u, 1000'000'000, 9) + "s";
  return sign + out;
}

}  // namespace qvl::service
