// The after-alert look at the caught program: on a task of its own, so that
// whoever starts it waits a fixed time at most, with every file step bounded
// on its own, it learns the program file's SHA-256 and origin, the signers of
// its live parents and, when the decision's check gave no answer, its
// signature; what it learns goes into a new program record of the alert.
#include <condition_variable>
#include <mutex>

#include "base/hooks.h"
#include "base/task.h"
#include "engine/internal.h"
#include "origin/origin.h"
#include "procinfo/procinfo.h"

namespace qvl::engine::detail {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = int64_t{1} << 20;

// Where the look hands its record: one place, so the look never waits to
// hand it over, even after its caller gave up.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<found> value;

  void Put(found f) {
    {
      std::lock_guard g(mu);
      if (value) return;
      value.emplace(std::move(f));
    }
    cv.notify_all();
  }
  std::optional<found> Take(std::chrono::nanoseconds wait) {
    std::unique_lock g(mu);
    if (!cv.wait_for(g, wait, [&] { return value.has_value(); })) return std::nullopt;
    return std::move(value);
  }
};

}  // namespace

bool Core::afterAlert(const std::shared_ptr<alerts::Alert>& alert, bool held, const autopsy::Case&) {
  alerts::Process p;
  std::string id;
  {
    auto s = state.lock();
    if (!alert->Process || !s->classifier) return false;
    p = *alert->Process;
    id = alert->ID;
  }
  const Time deadline = qvl::Now().Add(detailsWait);
  auto slot = std::make_shared<Slot>();
  const bool started = peeks.Go("after-alert look", [this, slot, p = std::move(p), held, deadline, id](std::stop_token) {
    found f;
    Task::Contain([&] { f = look(p, held, deadline); },
                  [&](std::string_view what, std::string_view) {
                    logf("PANIC looking at what {} ran: {}", id, what);
                    f = found{};
                  });
    slot->Put(std::move(f));
  });
  if (!started) return false;
  std::optional<found> got = slot->Take(detailsWait + 1s);
  if (!got) {
    logf("alert {}: looking at what it ran and loaded took too long; left out", id);
    return false;
  }
  if (got->empty()) return false;
  {
    auto s = state.lock();
    if (!alert->Process) return false;
    alerts::Process np = *alert->Process;
    if (!got->parents.empty()) np.Parents = std::move(got->parents);
    if (got->origin) np.Origin = std::move(got->origin);
    if (!got->sha256.empty()) np.SHA256 = std::move(got->sha256);
    if (got->signature && np.Signature.Unknown) np.Signature = std::move(*got->signature);
    if (np.Signature.Unchecked == "big") np.TooBig = true;
    alert->Process = std::move(np);
  }
  return true;
}

found Core::look(alerts::Process p, bool held, const qvl::Time& deadline) {
  found out;
  // 1. The decoys by file identity, for the examinations.
  const auto ids = std::make_shared<const std::map<std::string, std::string>>(baitIDs());
  // A step that times out runs on after the look, and may outlive the
  // engine: it reaches Ops only while the engine is open.
  auto examine = [&](const std::string& path, std::chrono::nanoseconds step,
                     safefile::Options o) -> std::optional<safefile::Facts> {
    const std::chrono::nanoseconds limit = std::min(step, deadline.Sub(qvl::Now()));
    if (limit < 1ns) return std::nullopt;
    o.Deadline = qvl::Now().Add(limit);
    o.Bait = [reach = reach, ids](const std::string& file) -> std::string {
      const std::optional<std::string> fid =
          reach->With(std::optional<std::string>{}, [&](engine::Ops& ops) { return ops.FileID(file); });
      if (!fid) return {};
      const auto it = ids->find(*fid);
      return it == ids->end() ? std::string() : it->second;
    };
    return withinValue(limit, [reach = reach, path, o = std::move(o)] {
      safefile::Facts closed;
      closed.Skip = std::string(safefile::kCantOpen);
      return reach->With(std::move(closed), [&](engine::Ops& ops) { return ops.Examine(path, o); });
    });
  };
  // 2. The program file.
  if (!p.Image.empty()) {
    safefile::Options o;
    o.NoSignature = true;
    o.MaxHash = (held ? 512 : 64) * kMiB;
    if (auto f = examine(p.Image, held ? stepWait + stepWait / 3 : stepWait, std::move(o))) out.sha256 = f->SHA256;
  }
  // 3. The signers of the live parents.
  for (procinfo::Parent& parent : p.Parents) {
    if (parent.Exited || parent.Image.empty()) continue;
    safefile::Options o;
    o.MaxHash = 64 * kMiB;
    if (auto f = examine(parent.Image, stepWait, std::move(o)); f && f->Signature && f->Signature->Valid)
      parent.Signer = f->Signature->Signer;
  }
  if (!p.Parents.empty()) out.parents = p.Parents;
  // 4. Hosted code: nothing on this system names any.
  // 5. The hash and the origin, from the files themselves.
  if (out.sha256.empty() || !out.origin) {
    struct HashOrigin {
      std::string sha256;
      std::optional<origin::Origin> origin;
    };
    const bool wantHash = out.sha256.empty() && !p.Image.empty();
    const bool wantOrigin = !out.origin;
    std::vector<std::string> files{p.Image};
    for (const procinfo::Parent& parent : p.Parents)
      if (!parent.Exited) files.push_back(parent.Image);
    auto got = withinValue(stepWait, [wantHash, wantOrigin, files = std::move(files)] {
      HashOrigin h;
      if (wantHash)
        if (auto sum = procinfo::FileSHA256(files.front())) h.sha256 = std::move(*sum);
      if (wantOrigin) h.origin = origin::Find(files);
      return h;
    });
    if (got) {
      if (wantHash && !got->sha256.empty()) out.sha256 = std::move(got->sha256);
      if (wantOrigin && got->origin) out.origin = std::move(got->origin);
    }
  }
  // 6. The signature, when the decision's check gave no answer.
  if (held && !p.Image.empty() && p.Signature.Unknown) {
    safefile::Options o;
    o.NoHash = true;
    if (auto f = examine(p.Image, deadline.Sub(qvl::Now()), std::move(o)); f && f->Signature && !f->Signature->Unknown)
      out.signature = f->Signature;
  }
  return out;
}

std::map<std::string, std::string> Core::baitIDs() {
  const auto v = gateViewNow();
  std::map<std::string, std::string> out;
  if (!v || !v->index) return out;
  for (const auto& [path, id] : *v->index)
    if (std::optional<std::string> fid = Ops.FileID(path)) out[*fid] = id;
  return out;
}

void Core::saveCopy(const std::shared_ptr<alerts::Alert>& alert, std::string_view phrase) {
  alerts::Alert copy;
  {
    auto s = state.lock();
    copy = *alert;
  }
  if (Status st = Ops.SaveAlert(copy); !st) logf("save alert {} {}: {}", copy.ID, phrase, st.error().Text());
}

}  // namespace qvl::engine::detail
