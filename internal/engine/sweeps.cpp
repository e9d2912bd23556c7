// The sweep, wreck and team detectors: what one program, or several together,
// did to the decoys in the last two minutes; and the process queries they and
// the classifier share.
#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "engine/internal.h"
#include "paths/paths.h"

namespace qvl::engine::detail {

namespace {

// How far back the detectors look; a time exactly this old is outside.
constexpr std::chrono::seconds kWindow{120};
constexpr int kWindowMinutes = 2;

bool within(const qvl::Time& now, const qvl::Time& t) { return now.Sub(t) < kWindow; }

// Two start times name the same process; 0 matches any.
bool sameStart(int64_t a, int64_t b) { return a == 0 || b == 0 || a == b; }

// Drops programs none of whose keys count, takes (or starts anew) the
// program's record, records the key and gives the keys that count, sorted.
std::vector<std::string> noteKey(std::map<uint32_t, sweep>& m, uint32_t pid, int64_t created, const std::string& key,
                                const qvl::Time& now) {
  std::erase_if(m, [&](const auto& kv) {
    return std::ranges::none_of(kv.second.baits, [&](const auto& b) { return within(now, b.second); });
  });
  sweep& sw = m[pid];
  if (!sameStart(sw.createTime, created)) sw = sweep{};
  if (sw.createTime == 0) sw.createTime = created;
  sw.baits[key] = now;
  std::vector<std::string> out;
  for (const auto& [k, at] : sw.baits)
    if (within(now, at)) out.push_back(k);
  return out;  // a std::map keeps byte order
}

// A critical verdict: the new sentence first, then the earlier reasons, the
// elevation kept and nothing else.
classify::Verdict critical(std::string first, const classify::Verdict& earlier) {
  classify::Verdict v;
  v.Tier = config::kCritical;
  v.Reasons.push_back(std::move(first));
  v.Reasons.insert(v.Reasons.end(), earlier.Reasons.begin(), earlier.Reasons.end());
  v.Elevation = earlier.Elevation;
  return v;
}

}  // namespace

std::string sweepUnit(const std::string& id) {
  const auto spec = baits::ByID(id);
  return spec && spec->Kind == "file" ? std::string("files") : id;
}

std::vector<std::string> Core::touch(uint32_t pid, const std::string& id, const qvl::Time& now) {
  const int64_t created = Ops.CreateTime(pid);
  auto s = state.lock();
  return noteKey(s->touched, pid, created, sweepUnit(id), now);
}

std::vector<std::string> Core::wreck(uint32_t pid, const std::string& id, const std::string& path,
                                     const qvl::Time& now) {
  if (sweepUnit(id) != "files") return {};
  const int64_t created = Ops.CreateTime(pid);
  const size_t slash = path.find_last_of('/');
  const std::string folder = ToLower(slash == std::string::npos ? std::string() : path.substr(0, slash));
  auto s = state.lock();
  return noteKey(s->wrecked, pid, created, folder, now);
}

Team Core::joinTeam(uint32_t pid, const std::string& id, const std::string& image, const qvl::Time& now) {
  const int64_t created = Ops.CreateTime(pid);
  const std::string unit = sweepUnit(id);
  auto s = state.lock();
  bool known = false;
  std::erase_if(s->team, [&](const teamRead& r) { return !within(now, r.at); });
  for (const teamRead& r : s->team)
    if (r.pid == pid && r.unit == unit && sameStart(r.createTime, created)) known = true;
  if (!known) s->team.push_back(teamRead{pid, created, unit, image, now});

  std::vector<std::string> units;
  Team team;
  for (const teamRead& r : s->team) {
    if (std::ranges::find(units, r.unit) == units.end()) units.push_back(r.unit);
    if (std::ranges::none_of(team.members, [&](const teamRead& m) { return m.pid == r.pid; }))
      team.members.push_back(r);
  }
  if (units.size() < 3 || team.members.size() < 2) return {};
  std::ranges::sort(units);
  team.units = std::move(units);
  return team;
}

bool Core::sweepable(uint32_t pid) const {
  // The safe test's reader, known as the decision knows it: by its ID and,
  // when the request gives one, its start time; a later process that got the
  // same ID is held to the rules.
  if (testNames(pid)) return false;
  if (!userSession(pid)) return false;
  if (Ops.CreateTime(pid) != 0 && Ops.Elevated(pid)) return tricked(pid);
  return true;
}

bool Core::tricked(uint32_t) const {
  // No way of being raised to administrator rights by a trick is known on
  // this system, so a program that runs as root is never held to these
  // rules.
  return false;
}

bool Core::userSession(uint32_t pid) const {
  if (Ops.UserSession(pid)) return true;
  if (Ops.CreateTime(pid) != 0) return false;
  std::string uid;
  {
    auto s = state.lock();
    auto it = s->sids.find(pid);
    if (it == s->sids.end()) return false;
    uid = it->second;
  }
  return !procinfo::ServiceAccount(uid);
}

std::vector<procinfo::Ancestor> Core::liveAncestors(uint32_t pid) const {
  std::vector<procinfo::Ancestor> out;
  for (procinfo::Ancestor& a : Ops.Ancestors(pid)) {
    if (a.CreateTime != 0) {
      const int64_t now = Ops.CreateTime(a.PID);
      if (now != 0 && now != a.CreateTime) break;  // the ID names another process now
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<procinfo::Ancestor> Core::ancestors(uint32_t pid) const {
  if (pid == 0) return {};
  std::vector<procinfo::Ancestor> out = liveAncestors(pid);
  if (out.size() > 8) out.resize(8);
  if (out.size() < 8) {
    const uint32_t from = out.empty() ? pid : out.back().PID;
    const int64_t created = out.empty() ? Ops.CreateTime(pid) : out.back().CreateTime;
    if (created != 0) {
      for (procinfo::Ancestor& a : Ops.Lineage(from, created)) {
        if (out.size() >= 8) break;
        const bool running = !a.Exited && a.CreateTime != 0 && Ops.CreateTime(a.PID) == a.CreateTime;
        if (!running) a.Exited = true;
        out.push_back(std::move(a));
      }
    }
  }
  withCommandLines(out);
  return out;
}

void Core::withCommandLines(std::vector<procinfo::Ancestor>& list) const {
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    procinfo::Ancestor& a = list[i];
    if (a.Exited || !a.CmdLine.empty() || a.CreateTime == 0) continue;
    const std::string& parent = list[i + 1].Image;
    const size_t sep = parent.find_last_of("/\\");  // a service host's path is written either way
    if (!EqualFold(sep == std::string::npos ? parent : parent.substr(sep + 1), "svchost.exe")) continue;
    std::string cmd = Ops.CommandLine(a.PID);
    if (!cmd.empty() && Ops.CreateTime(a.PID) == a.CreateTime) a.CmdLine = std::move(cmd);
  }
}

std::vector<std::string> Core::unitNames(const std::vector<std::string>& units) const {
  auto s = state.lock();
  std::vector<std::string> out;
  for (const std::string& u : units) {
    if (u == "files") {
      out.emplace_back("your password/recovery files");
      continue;
    }
    auto it = s->baitNames.find(u);
    out.push_back(it != s->baitNames.end() && !it->second.empty() ? it->second : u);
  }
  return out;
}

classify::Verdict Core::sweepVerdict(const std::vector<std::string>& units, const classify::Verdict& earlier) const {
  classify::Verdict v = critical(
      fmt::format("it read the data of {} different apps within {} minutes ({}): stealers sweep everything, real "
                  "apps only touch their own",
                  units.size(), kWindowMinutes, JoinStrings(unitNames(units), ", ")),
      earlier);
  v.Swept = units;
  v.Evasion = !earlier.Elevation.empty();
  return v;
}

classify::Verdict Core::wreckVerdict(const std::vector<std::string>& folders, std::string_view word,
                                     const classify::Verdict& earlier) const {
  const bool deleted = word == "delete";
  std::vector<std::string> last;
  for (const std::string& f : folders) last.emplace_back(BaseName(f));
  classify::Verdict v = critical(
      fmt::format("it {} files of yours in {} different folders within {} minutes ({}): {}",
                  deleted ? "deleted" : "went to overwrite", folders.size(), kWindowMinutes, JoinStrings(last, ", "),
                  deleted ? "a wiper, or ransomware removing what it has encrypted a copy of, goes through "
                            "everything it finds"
                          : "ransomware and wipers rewrite everything they find, real programs only change what you "
                            "open in them"),
      earlier);
  v.Evasion = !earlier.Elevation.empty();
  return v;
}

classify::Verdict Core::teamVerdict(const std::vector<std::string>& units, size_t programs,
                                    const classify::Verdict& earlier) const {
  const std::string who = programs > 1 ? fmt::format("{} programs", programs) : std::string("Several programs");
  classify::Verdict v = critical(
      fmt::format("{} together read the data of {} different apps within {} minutes ({}), this one among them: a "
                  "stealer splitting its work up so that no single program looks like one",
                  who, units.size(), kWindowMinutes, JoinStrings(unitNames(units), ", ")),
      earlier);
  v.Swept = units;
  v.Evasion = earlier.Evasion;
  return v;
}

}  // namespace qvl::engine::detail
