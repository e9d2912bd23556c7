// The restore plan for an alert or a chosen copy: the attack window, the copy
// per volume, and the decoy tests.
#include <algorithm>

#include "base/jsonf.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/proc.h"
#include "procinfo/procinfo.h"
#include "undo/internal.h"

namespace qvl::undo {

using namespace std::chrono_literals;

namespace {

// "Mar 7 14:05" in local time.
std::string shortTime(const Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil f = t.Local().Fields();
  return fmt::format("{} {} {:02}:{:02}", kMonths[f.month - 1], f.day, f.hour, f.minute);
}

Time processStart(const alerts::Alert& a) {
  if (!a.Autopsy || a.Autopsy->Other.empty()) return Time();
  auto j = jsonf::Parse(a.Autopsy->Other);
  if (!j || !j->is_object() || !j->contains("processStart") || !(*j)["processStart"].is_string()) return Time();
  auto t = Time::ParseRFC3339((*j)["processStart"].get<std::string>());
  return t ? *t : Time();
}

// "Mar 7 14:05:09" in local time.
std::string secondTime(const Time& t) {
  return shortTime(t) + fmt::format(":{:02}", t.Local().Fields().second);
}

}  // namespace

void Opened::Close() {
  for (auto& [id, r] : Readers)
    if (r) (void)r->Close();
  Readers.clear();
}

Windowed Window(const alerts::Alert& a, const Time& now) {
  Windowed w;
  if (Time s = processStart(a); !s.IsZero()) w.Start = s, w.Known = true;
  std::optional<Time> end;
  if (a.Instant) end = a.Time;
  for (const auto& act : a.Actions)
    if (act.OK && (act.Action == config::kFreeze || act.Action == config::kKill) && (!end || act.Time.Before(*end)))
      end = act.Time;
  w.Stopped = end.has_value();
  if (!w.Stopped && a.Process && a.Process->Exited) {
    end = a.Time;
    for (const auto& h : a.Baits)
      if (h.Time.After(*end)) end = h.Time;
    w.Stopped = true;
  }
  if (!w.Known) {
    w.Start = a.Time;
    for (const auto& h : a.Baits)
      if (!h.Time.IsZero() && h.Time.Before(w.Start)) w.Start = h.Time;
  }
  w.End = w.Stopped ? *end : now;
  return w;
}

Windowed WindowOf(const alerts::Alert& a, const Time& now, const StartLookup& lookup) {
  Windowed w = Window(a, now);
  if (!lookup || !a.Process || a.Process->Exited) return w;
  auto s = lookup(a.Process->PID);
  if (!s) return w;
  const bool sameExe = s->Exe.empty() || EqualFold(BaseName(s->Exe), BaseName(a.Process->Image));
  if (!s->Start.IsZero() && !s->Start.After(a.Time) && (w.Start.IsZero() || s->Start.After(w.Start) || !w.Known) &&
      sameExe) {
    w.Start = s->Start;
    w.Known = true;
  }
  return w;
}

std::optional<undo::Copy> Choose(const std::vector<undo::Copy>& copies, const std::string& volume, const Time& before) {
  std::optional<undo::Copy> best;
  for (const auto& c : copies)
    if (EqualFold(c.Volume, volume) && TakenBefore(TakenBy(c), before) && (!best || c.Created.After(best->Created)))
      best = c;
  return best;
}

Result<std::vector<undo::Copy>> All(System& sys, const config::UserInfo& u) {
  auto vols = Volumes(sys, u);
  if (!vols) return Fail(vols.error());
  std::map<std::string, config::UndoCopy> own;
  for (const auto& c : detail::ownCopies()) own[ToLower(c.ID)] = c;
  std::vector<undo::Copy> out;
  for (const auto& v : *vols) {
    auto l = sys.List(v);
    if (!l) return Fail(l.error());
    for (auto c : *l) {
      if (auto o = own.find(ToLower(c.ID)); o != own.end()) {
        c.Ours = true, c.Kind = "QVL";
        if (!o->second.Created.IsZero() && o->second.Created != c.Created) c.Taken = TakenBy(o->second);
      }
      out.push_back(c);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Created.After(b.Created); });
  return out;
}

std::optional<Started> ProcessStart(uint32_t pid) {
  // Compared with copy times, which come from the live clock: the start in
  // the same frame.
  auto t = procinfo::StartedAt(pid);
  if (!t) return std::nullopt;
  auto exe = platform::ExecutablePath(pid);
  return Started{*t, exe ? *exe : ""};
}

PathTest BaitTest(const config::State* st) {
  if (!st) return [](const std::string&) { return false; };
  auto files = std::make_shared<std::set<std::string>>();
  auto dirs = std::make_shared<std::vector<std::string>>();
  for (const auto& [id, b] : st->Baits) {
    for (const auto& f : b.Files) files->insert(paths::Lexical(f.Path));
    dirs->insert(dirs->end(), b.CreatedDirs.begin(), b.CreatedDirs.end());
  }
  // Exact names: a person's own file whose name differs from a decoy's only
  // in letter case is another file here, and must be restored like any other.
  return [files, dirs](const std::string& p) {
    if (files->count(paths::Lexical(p))) return true;
    for (const auto& d : *dirs)
      if (within(p, d)) return true;
    return false;
  };
}

std::set<std::string> BaitIDs(const config::State* st) {
  std::set<std::string> out;
  if (!st) return out;
  for (const auto& [k, v] : st->FormerFileIDs) out.insert(ToLower(k));
  std::map<std::string, std::vector<std::string>> byDir;
  for (const auto& [id, b] : st->Baits)
    for (const auto& f : b.Files) byDir[std::string(DirName(f.Path))].emplace_back(BaseName(f.Path));
  for (const auto& [dir, names] : byDir) {
    auto l = detail::listDir(dir);
    if (!l) continue;
    const bool fold = !CaseSensitive(dir);
    for (const auto& m : *l)
      for (const auto& n : names)
        if (!m.ID.empty() && (fold ? EqualFold(m.Name, n) : m.Name == n)) out.insert(m.ID);
  }
  return out;
}

Planned PlanFor(System& sys, const config::Config& cfg, const config::State* st, const alerts::Alert* alert,
                const std::string& copy_id, const std::vector<std::string>& paths, const Time& now,
                const StartLookup& lookup) {
  Planned out;
  auto fail = [&](Error e) -> Planned {
    out.err = std::move(e);
    return std::move(out);
  };
  if (auto s = sys.Supported(); !s) return fail(s.error());
  const Scoped scope = Scope(cfg.User);
  if (scope.Roots.empty()) return fail(Error::New("QVL doesn't know whose files to protect"));
  auto all = All(sys, cfg.User);
  if (!all) return fail(Error::Wrapping("listing the copies: " + all.error().Text(), all.error()));
  Plan& plan = out.plan;
  std::function<std::optional<undo::Copy>(const std::string&)> chooser;
  bool known = true;
  std::map<std::string, std::vector<std::string>> why;  // copy ID -> why it was chosen
  if (!copy_id.empty()) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
      return std::string(s);
    };
    std::optional<undo::Copy> found;
    for (const auto& c : *all)
      if (EqualFold(c.ID, copy_id) || EqualFold(trim(c.ID), trim(copy_id))) found = c;
    if (!found) return fail(Error::Refusal("there's no copy " + Quote(copy_id) + " (see `qvl undo list`)"));
    chooser = [found](const std::string& vol) -> std::optional<undo::Copy> {
      if (EqualFold(found->Volume, vol)) return found;
      return std::nullopt;
    };
    if (!alert) {
      plan.Manual = true;
      plan.From = found->Created;
      plan.To = now;
      plan.Stopped = true;
    }
  } else if (!alert) {
    return fail(Error::Refusal("say which copy to restore from (--from, see `qvl undo list`)"));
  }
  if (alert) {
    const Windowed w = WindowOf(*alert, now, lookup);
    known = w.Known;
    plan.Alert = alert->ID;
    plan.Program = alert->ExeName();
    plan.From = w.Start;
    plan.To = w.End;
    plan.Stopped = w.Stopped;
    if (copy_id.empty()) {
      const auto copies = *all;
      const Time start = w.Start, at = alert->Time;
      auto picked = std::make_shared<std::map<std::string, std::optional<undo::Copy>>>();
      chooser = [copies, start, at, &known, &plan, &why, picked](const std::string& vol) -> std::optional<undo::Copy> {
        const std::string key = ToLower(vol);
        if (auto p = picked->find(key); p != picked->end()) return p->second;
        auto c = Choose(copies, vol, start);
        if (c) {
          auto& words = why[c->ID];
          words.push_back("Restoring from the copy of " + secondTime(c->Created) + ": the newest taken before " +
                          plan.Program + " started (" + secondTime(start) + ").");
          // A newer copy whose time can't be told apart from the start may
          // already hold what the program did: say why it isn't the one.
          for (const auto& n : copies)
            if (EqualFold(n.Volume, vol) && n.Created.After(c->Created) &&
                n.Created.Before(start.Add(platform::StartUncertainty())))
              words.push_back("The copy of " + secondTime(n.Created) + " isn't used: it was taken as " + plan.Program +
                              " started, too close to tell which came first.");
        } else if ((c = Choose(copies, vol, at))) {
          known = false;
          plan.Notes.push_back(plan.Program +
                               " (or another copy of it) was already running before the oldest copy: everything "
                               "that changed since the copy of " +
                               shortTime(c->Created) + " counts.");
        }
        picked->emplace(key, c);
        return c;
      };
    }
    if (!known)
      plan.Notes.push_back("QVL doesn't know when " + plan.Program +
                           " started: everything that changed since the copy, up to when it was stopped, counts.");
    if (!plan.Stopped)
      plan.Notes.push_back(plan.Program + " wasn't stopped: end it first (Kill it), or it can damage the files again.");
  }
  plan.From = plan.From.Local(), plan.To = plan.To.Local();
  std::map<std::string, undo::Copy> chosen;  // root -> copy
  std::vector<std::string> without;
  for (const auto& root : scope.Roots) {
    auto vol = sys.VolumeOf(root);
    if (!vol) continue;
    if (auto c = chooser(*vol)) {
      chosen[root] = *c;
      if (!known && c->Created.Before(plan.From)) plan.From = c->Created.Local();
    } else {
      without.push_back(root);
    }
  }
  detail::PlanInput in;
  in.Roots = scope.Roots;
  in.SID = cfg.User.SID;
  const std::string home = cfg.User.Profile;
  in.Moved = [home](const std::string& r) { return !paths::Same(r, home); };
  in.Skip = scope.Excluded;
  in.Bait = BaitTest(st);
  in.BaitIDs = BaitIDs(st);
  if (st)
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files) in.BaitPaths.push_back(f.Path);
  in.From = plan.From, in.To = plan.To, in.Manual = plan.Manual;
  in.Paths = paths;
  in.Open = [&](const std::string& root) -> std::optional<detail::Opener> {
    auto it = chosen.find(root);
    if (it == chosen.end()) return std::nullopt;
    const undo::Copy& c = it->second;
    if (auto r = out.opened.Readers.find(c.ID); r != out.opened.Readers.end()) return detail::Opener{r->second.get(), c};
    auto r = sys.Open(c);
    if (!r) {
      plan.Notes.push_back("Couldn't open the copy from " + shortTime(c.Created) + ": " + r.error().Text());
      chosen.erase(it);
      return std::nullopt;
    }
    Reader* raw = r->get();
    out.opened.Readers[c.ID] = std::move(*r);
    return detail::Opener{raw, c};
  };
  out.opened.Roots = scope.Roots;
  detail::MakePlan(plan, std::move(in));
  out.planned = true;
  if (!plan.Copies.empty()) {
    // Which copy, and why: first, for the copies the plan really reads.
    std::vector<std::string> first;
    for (const auto& c : plan.Copies)
      if (auto w = why.find(c.ID); w != why.end()) first.insert(first.end(), w->second.begin(), w->second.end());
    plan.Notes.insert(plan.Notes.begin(), first.begin(), first.end());
    if (!without.empty()) plan.Notes.push_back("No copy from before it started for: " + JoinStrings(without, ", "));
    plan.Notes.erase(std::unique(plan.Notes.begin(), plan.Notes.end()), plan.Notes.end());
    return out;
  }
  out.opened.Close();
  plan.Notes.erase(std::unique(plan.Notes.begin(), plan.Notes.end()), plan.Notes.end());
  if (!without.empty())
    return fail(Error::New("there's no copy from before " + plan.Program + " started (" + shortTime(plan.From) +
                           "): ransomware undo can't bring these files back"));
  return fail(Error::New("no copy could be opened: " + JoinStrings(plan.Notes, " ")));
}

}  // namespace qvl::undo
