// The genuine-app exceptions: a validly signed app at home in a decoy's
// folder, a genuine browser's import probe of another browser's files, the
// host browser reading a fake profile it never registered, a browser's
// start-up snapshot of every profile folder, and a fake profile the browser
// made its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "alerts/alerts.h"
#include "baits/embedded.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "engine/internal.h"
#include "paths/paths.h"

namespace qvl::engine::detail {

namespace {

// How long a used snapshot copy explains no further read.
constexpr std::chrono::minutes kSnapUsedFor{30};
// The shortest limit of one file look-up of the snapshot test.
constexpr std::chrono::milliseconds kLeastLook{300};
// The longest pause between two looks for the browser's copy.
constexpr std::chrono::milliseconds kPollAtMost{200};
// A copy (or a version folder) must be born this close to the read.
constexpr std::chrono::seconds kBornNear{10};
// A browser copies its profiles within this long of its start.
constexpr std::chrono::seconds kFreshFor{120};
// Lets a read count as belonging to a start recorded slightly after it, so a small disagreement
// between the two clocks does not fail the freshness test.
constexpr std::chrono::seconds kEarlyBy{5};

bool isBrowser(const baits::Spec& s) { return s.Category == "Browsers"; }
bool isEmbedded(const baits::Spec& s) { return static_cast<bool>(s.Inside); }

bool contains(const std::vector<baits::Spec>& list, std::string_view id) {
  return std::ranges::any_of(list, [&](const baits::Spec& s) { return s.ID == id; });
}

// The path itself (a final link not followed) as statx sees it.
std::optional<struct statx> look(const std::string& path) {
  struct statx st {};
  // With the link itself examined, a link has neither the regular-file nor the folder type, so
  // fileFacts and dirBorn both turn it down. Every failure, a missing path included, gives the
  // same empty result.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return std::nullopt;
  return st;
}

// Gives the zero time when the file system reports no birth time. Callers must test IsZero before
// measuring a distance from it, as matchSnapshot does for version folders and copies.
qvl::Time born(const struct statx& st) {
  if (!(st.stx_mask & STATX_BTIME)) return {};
  return qvl::Time::Unix(st.stx_btime.tv_sec, st.stx_btime.tv_nsec).Local();
}

// Facts of a regular file that is not a link.
std::optional<fileInfo> fileFacts(const std::string& path) {
  const auto st = look(path);
  if (!st || !S_ISREG(st->stx_mode)) return std::nullopt;
  // The id joins device and inode number, so two hard links to one file share an id. matchSnapshot
  // relies on this to tell a real copy from another name for the decoy.
  return fileInfo{.size = static_cast<int64_t>(st->stx_size),
                  .mtime = qvl::Time::Unix(st->stx_mtime.tv_sec, st->stx_mtime.tv_nsec).Local(),
                  .born = born(*st),
                  .id = fmt::format("{:x}:{:x}", makedev(st->stx_dev_major, st->stx_dev_minor), st->stx_ino)};
}

// The birth time of a real folder (not a link to one).
std::optional<qvl::Time> dirBorn(const std::string& path) {
  const auto st = look(path);
  if (!st || !S_ISDIR(st->stx_mode)) return std::nullopt;
  return born(*st);
}

// `t` and `at` lie at most `d` apart.
bool near(const qvl::Time& t, const qvl::Time& at, std::chrono::nanoseconds d) {
  // The difference is signed, so both sides are tested; a distance of exactly `d` still counts as
  // near.
  const auto diff = t.Sub(at);
  return diff <= d && diff >= -d;
}

// `start` is in microseconds since the epoch. Both ends of the window are included: for a process
// started at second 1000, reads from second 995 to second 1120 pass, and one at 1121 does not.
bool freshStart(int64_t start, const qvl::Time& t) {
  const qvl::Time s = qvl::Time::UnixMicro(start);
  return !t.Before(s.Add(-kEarlyBy)) && t.Sub(s) <= kFreshFor;
}

}  // namespace

// The match is a case-blind substring search. An empty `signer` is refused first, because an empty
// string is found in every text and would let any valid signature pass.
bool signedBy(const provenance::Result& sig, std::string_view signer) {
  return sig.Valid && !signer.empty() && ToLower(sig.Signer).find(ToLower(signer)) != std::string::npos;
}

// ---- The home test and the import probe --------------------------------------

std::vector<baits::Spec> Core::browserCandidates(const std::string& image) const {
  // Picks candidates without looking at a signature. A result here is not proof of identity:
  // quietAccess still has to match the signer before it keeps quiet.
  const auto c = currentClassifier();
  if (!c || image.empty()) return {};
  std::vector<baits::Spec> out;
  for (const baits::Spec& k : baits::Catalog()) {
    if (!isBrowser(k) || k.Signer.empty() || k.OwnerExes.empty()) continue;
    if (c->OwnerCandidate(image, baitRef(k.ID))) out.push_back(k);
  }
  return out;
}

// Accepts two cases: "Local State" of a browser bait that is not embedded, even if the reader is a
// candidate for that same browser, and a listed store file only if the bait's browser is not among
// the reader's candidates. A browser reading its own kind's store is therefore no probe.
bool Core::probeFile(const std::string& id, const std::string& path,
                     const std::vector<baits::Spec>& candidates) const {
  const auto kind = baits::ByID(id);
  if (!kind || !isBrowser(*kind)) return false;
  const std::string name(BaseName(path));
  if (EqualFold(name, "Local State") && !isEmbedded(*kind)) return true;
  return std::ranges::find(browserStores, ToLower(name)) != browserStores.end() && !contains(candidates, kind->ID);
}

std::vector<baits::Spec> Core::homeCandidates(const std::string& image, const std::string& id,
                                              const std::string& path) const {
  std::shared_ptr<const classify::Classifier> c;
  std::shared_ptr<const config::Config> cfg;
  {
    // Both pointers are taken under one lock so they belong to the same state. The shared
    // ownership keeps them alive through the catalog walk below, which runs without the lock.
    auto s = state.lock();
    c = s->classifier;
    cfg = s->cfg;
  }
  if (!c || !cfg || image.empty()) return {};
  // A decoy embedded in another program's folder gets no home exception; hostRead judges those
  // reads by stricter conditions.
  if (const auto own = baits::ByID(id); own && isEmbedded(*own)) return {};
  std::vector<baits::Spec> out;
  for (const baits::Spec& k : baits::Catalog()) {
    if (!k.Root || isEmbedded(k) || k.Signer.empty() || k.OwnerExes.empty()) continue;
    const std::string home = k.Root(cfg->User);
    if (home.empty() || !paths::Under(path, home)) continue;
    if (c->OwnerCandidate(image, baitRef(k.ID))) out.push_back(k);
  }
  return out;
}

Home Core::quietAccess(const std::string& image, uint32_t pid, const std::string& id, const std::string& path) {
  // The path the running process reports now wins over the one passed in, which serves only when
  // the look-up gives nothing.
  const auto img = Ops.ImagePath(pid);
  const std::string reader = img && !img->empty() ? *img : image;
  const std::vector<baits::Spec> browsers = browserCandidates(reader);
  const bool probe = !browsers.empty() && probeFile(id, path, browsers);
  const std::vector<baits::Spec> homes = homeCandidates(reader, id, path);
  if (!probe && homes.empty()) return {};
  // The signature is checked once, for both tests, and only after the path-based tests have left a
  // candidate. Most of the cost of a read that matches nothing is avoided this way.
  const provenance::Result sig = Ops.VerifyWithin(reader, kRoadCheck);
  // Homes go first because they can name the matching kind; a quiet probe leaves `kind` unset.
  for (const baits::Spec& k : homes)
    if (signedBy(sig, k.Signer)) return {.quiet = true, .kind = k.ID};
  if (probe)
    return {.quiet = std::ranges::any_of(browsers, [&](const baits::Spec& k) { return signedBy(sig, k.Signer); })};
  return {};
}

bool Core::hostRead(const detect::Access& access, const std::string& id) {
  const auto kind = baits::ByID(id);
  if (!kind || !isEmbedded(*kind)) return false;
  const auto c = currentClassifier();
  if (!c) return false;
  const classify::Bait ref = baitRef(id);
  // The exception ends once the bait is no longer marked unadopted, and without a known owner
  // signer there is nothing to compare the signature with.
  if (!ref.Unadopted || ref.OwnerSigner.empty()) return false;
  const auto img = Ops.ImagePath(access.PID);
  const std::string reader = img && !img->empty() ? *img : access.Image;
  if (!c->OwnerCandidate(reader, ref)) return false;
  return signedBy(Ops.VerifyWithin(reader, kRoadCheck), ref.OwnerSigner);
}

// ---- The snapshot test --------------------------------------------------------

bool Core::snapshotReader(const detect::Access& access) const {
  const qvl::Time t = access.Time.IsZero() ? qvl::Now() : access.Time;
  const std::string cmd = Ops.CommandLine(access.PID);
  // An unreadable command line fails the test, and so does a helper process, which Chromium-based
  // browsers start with "--type=".
  if (cmd.empty() || cmd.find("--type=") != std::string::npos) return false;
  // Any flag BrowserFlags returns disqualifies the reader, except the one for starting without a
  // window.
  for (const std::string& flag : procinfo::BrowserFlags(cmd))
    if (!flag.starts_with("--no-startup-window")) return false;
  const int64_t start = Ops.CreateTime(access.PID);
  if (start <= 0) return false;
  return freshStart(start, t);
}

// Polls until matchSnapshot claims a copy, no fitting version folder is seen, or `snapWait` runs
// out. An empty string means the read is not explained. The wait blocks the calling thread.
std::string Core::snapshotCopy(const std::string& id, const std::string& path, const qvl::Time& at) {
  const auto kind = baits::ByID(id);
  if (!kind || !isEmbedded(*kind)) return {};
  std::optional<config::UserInfo> person;
  {
    auto s = state.lock();
    if (s->cfg) person = s->cfg->User;
  }
  if (!person) return {};
  const qvl::Time t = at.IsZero() ? qvl::Now() : at;
  const qvl::Time deadline = qvl::Now().Add(snapWait);
  for (;;) {
    const SnapMatch m = matchSnapshot(path, t, deadline, *kind, *person);
    if (!m.copy.empty()) return m.copy;
    const qvl::Time now = qvl::Now();
    if (!m.seen || !now.Before(deadline)) return {};
    // The extra millisecond carries the last sleep past the deadline, which leaves one final look:
    // with 50 ms left it sleeps 51 ms, looks again, then gives up. Longer waits are cut to 200 ms.
    qvl::Sleep(std::min<std::chrono::nanoseconds>(deadline.Sub(now) + std::chrono::milliseconds(1), kPollAtMost));
  }
}

Core::SnapMatch Core::matchSnapshot(const std::string& path, const qvl::Time& at, const qvl::Time& deadline,
                                    const baits::Spec& kind, const config::UserInfo& person) {
  // Every look-up is bounded by the time left, and at least a little.
  const auto limit = [&] { return std::max<std::chrono::nanoseconds>(deadline.Sub(qvl::Now()), kLeastLook); };
  // Results have two layers: the outer one is empty when the bounded call gave no value, the inner
  // one when the path is not a file or folder of the wanted type. Both must be tested before use.
  // The path is captured by value so the task holds its own copy.
  const auto facts = [&](const std::string& p) { return withinValue(limit(), [p] { return fileFacts(p); }); };
  const auto folder = [&](const std::string& p) { return withinValue(limit(), [p] { return dirBorn(p); }); };

  const auto decoy = facts(path);
  if (!decoy || !*decoy) return {};
  const auto copies = withinValue(limit(), [path, kind, person] { return baits::SnapshotCopies(path, kind, person); });
  if (!copies) return {};
  SnapMatch out;
  bool first = true;
  for (const baits::SnapshotCopy& cp : *copies) {
    // The first candidate is looked at even after the deadline, so the final round of snapshotCopy
    // still does some work. Later ones are dropped, and the empty result ends the polling.
    if (!first && !qvl::Now().Before(deadline)) return {};
    first = false;
    const auto version = folder(cp.Version);
    if (!version || !*version || (*version)->IsZero()) continue;
    // Positive when the folder is younger than the read. For a read at 12:00:00, a folder born
    // from 11:58:00 to 12:00:10 passes: the browser may have made it well before reaching this
    // profile.
    const auto vd = (**version).Sub(at);
    if (vd < -kFreshFor || vd > kBornNear) continue;
    // Set before the copy itself is checked, so a copy that is missing or still incomplete makes
    // snapshotCopy look again instead of giving up.
    out.seen = true;
    const auto inside = folder(cp.Folder);
    if (!inside || !*inside) continue;
    const auto copy = facts(cp.Path);
    // A half-written copy differs in size and is passed over for this round; a later round can
    // accept it.
    if (!copy || !*copy || (*copy)->size != (*decoy)->size || (*copy)->id == (*decoy)->id) continue;
    const qvl::Time b = (*copy)->born;
    if (b.IsZero() || !near(b, at, kBornNear)) continue;
    // The birth time is part of the key, so a new file at the same path can count as a new copy.
    // If the key was already used, the search moves on to the next candidate.
    if (useSnapshot(paths::Clean(cp.Path) + "|" + b.UTC().RFC3339())) return {.copy = cp.Path, .seen = true};
  }
  return out;
}

// Claims a copy and returns false if it was claimed before. The test and the mark share one lock,
// so two reads at the same moment cannot both be explained by one copy.
bool Core::useSnapshot(const std::string& key) {
  const qvl::Time now = qvl::Now();
  auto s = state.lock();
  // Old entries go before the look-up, which lets an expired key be claimed again and keeps the
  // map from growing without end.
  std::erase_if(s->snapUsed, [&](const auto& kv) { return now.Sub(kv.second) > kSnapUsedFor; });
  if (s->snapUsed.contains(key)) return false;
  s->snapUsed[key] = now;
  return true;
}

std::string Core::snapshotWhy(const std::string& image, const std::string& path, const std::string& copy) const {
  return alerts::BrowserName(image) + " copied " + path + " to " + copy +
         ": its own backup of every profile folder on its first start after a version update (work or school "
         "PCs), not code running inside it; no alert";
}

// ---- A fake profile the browser made its own -----------------------------------

bool Core::embedded(const std::string& id) const {
  const auto kind = baits::ByID(id);
  return kind && isEmbedded(*kind);
}

classify::Verdict Core::tookVerdict(const std::string& image, const std::string& id) const {
  const std::string browser = alerts::BrowserName(image);
  // Stands in for the folder name when no configuration has been set yet.
  std::string folder = "its folder";
  {
    auto s = state.lock();
    if (s->cfg) folder = baits::ProfileFolder(id, s->cfg->User);
  }
  classify::Verdict v;
  v.Tier = config::kInfo;
  v.DecoyOwner = true;
  v.Host = true;
  v.Reasons = {fmt::format("{} used the name of QVL's fake profile ({}) for a profile you added, and made that "
                           "folder a real profile of its own. QVL puts a new fake profile next to your real ones, "
                           "under another name: nothing for you to do. (If you didn't just add a profile in {}, "
                           "something else made it take that folder.)",
                           browser, folder, browser)};
  return v;
}

}  // namespace qvl::engine::detail
