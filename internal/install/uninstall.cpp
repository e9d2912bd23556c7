// The uninstall list: the service, the decoys, the command link, the program
// files and the settings go; the alert history stays unless purged.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "baits/catalog.h"
#include "baits/plant.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "install/install.h"
#include "install/internal.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/platform.h"
#include "platform/freezer.h"
#include "procinfo/procinfo.h"
#include "respond/respond.h"
#include "svcctl/svcctl.h"
#include "undo/undo.h"
#include "virozurav/virozurav.h"
#include "watchdog/watchdog.h"

namespace qvl::install {

namespace hooks {
std::function<Status()> DeleteService = [] { return svcctl::Delete(); };
std::function<bool()> ShieldWasOn = [] {
  auto c = config::LoadConfig();
  return c && c->VirOzurav.On;
};
std::function<std::pair<bool, Status>()> TakeShieldOut = [] {
  bool changed = false;
  Status first = Ok();
  if (auto off = virozurav::Disengage(); !off) first = Fail(off.error());
  else changed = *off;
  virozurav::RemoveLists();
  if (auto released = virozurav::ReleaseAddr(virozurav::kShieldAddr); !released) {
    if (first) first = Fail(released.error());
  } else {
    changed = changed || *released;
  }
  return std::pair<bool, Status>{changed, first};
};
std::function<std::unique_ptr<undo::System>()> UndoSystem = [] { return std::make_unique<undo::sysDarwin>(); };
std::function<Released()> ReleaseAll = [] {
  Released out;
  // Processes frozen while a decision about them was open: the service lets
  // them go when it starts again, and after an uninstall it never will.
  auto up = config::UpdateState([&](config::State& s) {
    std::vector<config::FrozenProcess> keep;
    for (const auto& p : s.Pending) {
      const bool recorded = std::any_of(s.Frozen.begin(), s.Frozen.end(), [&](const config::FrozenProcess& f) {
        return f.PID == p.PID && f.CreateTime == p.CreateTime;
      });
      if (recorded || !procinfo::Alive(p.PID, p.CreateTime)) continue;
      if (auto r = procinfo::Resume(p.PID, p.CreateTime, p.HomeGroups); !r) {
        out.Errors.push_back(fmt::format("resume pid {}: {}", p.PID, r.error().Text()));
        keep.push_back(p);
      } else {
        const std::string name = p.Image.empty() ? std::string("a process") : std::string(BaseName(p.Image));
        out.Lines.push_back(fmt::format("resumed {} (pid {})", name, p.PID));
      }
    }
    s.Pending = std::move(keep);
    return Ok();
  });
  if (!up) out.Errors.push_back("couldn't let go of the processes frozen during a decision: " + up.error().Text());
  auto rep = respond::Release("");
  out.Lines.insert(out.Lines.end(), rep.Lines.begin(), rep.Lines.end());
  out.Errors.insert(out.Errors.end(), rep.Errors.begin(), rep.Errors.end());
  // Whatever the frozen group still holds (a hold the service never got to
  // record) is let go with it: nothing else would ever thaw it.
  if (auto left = platform::RemoveFreezer(); !left) {
    out.Errors.push_back(left.error().Text());
  } else {
    auto name = [](uint32_t pid) {
      const auto img = procinfo::ImagePath(pid);
      return img && !img->empty() ? std::string(BaseName(*img)) : std::string("a process");
    };
    for (uint32_t pid : left->resumed) out.Lines.push_back(fmt::format("resumed {} (pid {})", name(pid), pid));
    for (uint32_t pid : left->stopped)
      out.Errors.push_back(fmt::format("resume pid {}: {} is still stopped", pid, name(pid)));
  }
  return out;
};
std::function<Status()> Unisolate = [] { return netguard::Unisolate(); };
}  // namespace hooks

std::string removedWords(int removed, const std::vector<std::string>& left, bool refused) {
  std::string s = fmt::format("{} removed", removed);
  if (!left.empty()) s += "; left behind (fake data, safe to delete yourself): " + JoinStrings(left, "; ");
  if (refused) s += ". macOS didn't let QVL delete these files: delete them in Finder";
  return s;
}

namespace {

bool isEPERM(const Error& e) {
  return Is(e, Error::Errno(EPERM)) || e.Text().find("peration not permitted") != std::string::npos;
}

Result<std::string> removeBaits() {
  auto cfg = config::LoadConfig();
  const config::UserInfo c = cfg ? cfg->User : config::UserInfo{};
  int removed = 0;
  std::vector<std::string> left;
  bool refused = false;
  auto st = config::UpdateState([&](config::State& s) -> Status {
    people::FillOwners(s, c);
    const std::vector<std::string> ids = detail::innerFirst(s);
    std::map<std::string, std::pair<config::UserInfo, std::vector<std::string>>> dirs;
    for (const auto& id : ids) {
      config::BaitState& rec = s.Baits.at(id);
      const config::UserInfo o = s.OwnerOf(&rec, c);
      auto& entry = dirs[o.SID];
      entry.first = o;
      entry.second.insert(entry.second.end(), rec.CreatedDirs.begin(), rec.CreatedDirs.end());
      if (auto r = baits::Remove(rec, o); r) {
        ++removed;
      } else {
        left.push_back(fmt::format("{} ({})", rec.Name, r.error().Text()));
        if (isEPERM(r.error())) refused = true;
      }
      s.Baits.erase(id);
    }
    for (auto& [sid, entry] : dirs) {
      if (entry.first.Profile.empty() && sid == c.SID) continue;
      baits::RemoveCreatedDirs(entry.second, entry.first);
    }
    s.Waiting.clear();
    return Ok();
  });
  if (!st) return Fail(st.error());
  return removedWords(removed, left, refused);
}

void removeIfEmpty(const std::string& dir) { rmdir(dir.c_str()); }

// Switches undo off and deletes the program's own copies, under undo's lock
// when it can be had: a copy being taken meanwhile would outlive the
// uninstall.
Result<std::string> deleteUndoCopies() {
  // The lock first: a restore running now reads from its mounted copy, and
  // unmounting that from under it would leave files half restored. A
  // restore ends (and unmounts its own) well within the wait; after it the
  // mounts go anyway, as the uninstall must finish.
  auto unlock = undo::Lock(std::chrono::seconds(120));
  // A copy still mounted under the data folder (by a preview or restore that
  // was killed) would keep the data folder from going.
  const Status mounted = undo::UnmountAll();
  auto sys = hooks::UndoSystem();
  if (!sys->Supported()) {
    if (unlock) (*unlock)();
    if (!mounted) return Fail(mounted.error());
    return std::string();
  }
  std::vector<std::string> errs;
  if (!mounted) errs.push_back(mounted.error().Text());
  if (auto cfg = config::LoadConfig(); cfg && cfg->Undo.On) {
    cfg->Undo.On = false;
    if (auto st = config::SaveConfig(*cfg); !st) errs.push_back(st.error().Text());
  }
  auto off = undo::TurnOff(*sys);
  if (unlock) (*unlock)();
  if (off.Err) errs.insert(errs.begin(), off.Err->Text());
  if (!errs.empty()) return Fail(JoinStrings(errs, "; "));
  return JoinStrings(off.Lines, "; ");
}

// Frozen programs run again, blocked ones get their internet back, and the
// network is given back; then the packet-filter rules go whatever the
// release said.
Result<std::string> releaseHolds() {
  const Released r = hooks::ReleaseAll();
  (void)hooks::Unisolate();
  if (!r.Errors.empty()) return Fail(JoinStrings(r.Errors, "; "));
  return JoinStrings(r.Lines, "; ");
}

Result<std::string> deleteProgramFiles() {
  std::error_code ec;
  std::filesystem::remove_all(svcctl::Bundle(), ec);
  if (ec) return Fail(Error::Path("remove", svcctl::Bundle(), ec.value()));
  unlink(JoinPath(paths::SupportDir(), "install.log").c_str());
  (void)qvl::Run(qvl::Command{.argv = {platform::Program("/usr/sbin/pkgutil"), "--forget", "com.brisvane.service.pkg"},
                    .timeout = std::chrono::seconds(10)});
  // The stand-ins the install put in place, and their folder when empty.
  const std::string dir = hooks::StandInDir();
  if (!dir.empty()) {
    for (const auto& name : detail::standIns()) unlink(JoinPath(dir, name).c_str());
    removeIfEmpty(dir);
  }
  removeIfEmpty(paths::SupportDir());
  return std::string();
}

Result<std::string> cleanUp(bool purge) {
  if (purge) {
    // Never into a mount: what is mounted there (a copy of the person's
    // disk) is not the data folder's to delete.
    if (auto m = undo::MountsUnder(paths::DataDir()); !m.empty())
      return Fail("can't delete " + paths::DataDir() + ": " + JoinStrings(m, ", ") +
                  (m.size() == 1 ? " is" : " are") + " still mounted (unmount, then uninstall again)");
    std::error_code ec;
    std::filesystem::remove_all(paths::DataDir(), ec);
    removeIfEmpty(paths::SupportDir());
    if (ec) return Fail(Error::Path("remove", paths::DataDir(), ec.value()));
    return std::string("everything deleted");
  }
  const std::string data = paths::DataDir();
  for (const std::string& f : {paths::ConfigFile(), paths::StateFile(), paths::SecretsFile(), paths::TestFile(),
                               paths::ClipboardTestFile(), paths::PublicStatusFile(), paths::AppWelcomedFile(),
                               paths::TourFile(), paths::WhatsNewFile(), paths::StateFile() + ".bak"})
    unlink(f.c_str());
  if (auto names = detail::listDir(data))
    for (const auto& n : *names)
      if (n.starts_with("state.json.damaged-")) unlink(JoinPath(data, n).c_str());
  return "kept alert history in " + std::string(paths::kSupportDir) + "/Data";
}

}  // namespace

std::vector<Step> UninstallSteps(bool purge) {
  auto shield_was_on = std::make_shared<bool>(false);
  std::vector<Step> s;
  s.push_back({"Stopping and removing the service", [shield_was_on]() -> Result<std::string> {
                 *shield_was_on = hooks::ShieldWasOn();
                 if (auto st = hooks::DeleteService(); !st) return Fail(st.error());
                 if (auto st = detail::removeBootStart(); !st) return Fail(st.error());
                 return std::string();
               }});
  s.push_back({"Removing the \"QVL isn't running\" warning",
               []() -> Result<std::string> {
                 if (auto st = watchdog::Remove(); !st) return Fail(st.error());
                 return std::string();
               },
               true});
  s.push_back({"Removing the miner trap", []() -> Result<std::string> { return std::string("it wasn't on"); }});
  s.push_back({"Taking VirOzurav out", [shield_was_on]() -> Result<std::string> {
                 auto [changed, st] = hooks::TakeShieldOut();
                 if (!st) return Fail(st.error());
                 if (changed || *shield_was_on) return std::string("name lookups go straight to your DNS servers again");
                 return std::string("it wasn't on");
               }});
  s.push_back({"Deleting QVL's ransomware-undo copies", [] { return deleteUndoCopies(); }, true});
  s.push_back({"Releasing frozen processes and network blocks", [] { return releaseHolds(); }, true});
  s.push_back({"Removing baits", [] { return removeBaits(); }});
  s.push_back({"Removing network rules and Full Disk Access",
               []() -> Result<std::string> {
                 const Status rules = hooks::Unisolate();
                 (void)qvl::Run(qvl::Command{.argv = {platform::Program("/usr/bin/tccutil"), "reset", "SystemPolicyAllFiles",
                                            std::string(svcctl::kLabel)},
                                   .timeout = std::chrono::seconds(10)});
                 if (!rules) return Fail(rules.error());
                 return std::string();
               },
               true});
  s.push_back({"Removing from PATH",
               []() -> Result<std::string> {
                 RemoveFromPath(paths::InstallDir());
                 return std::string();
               },
               true});
  s.push_back({"Removing the QVL app",
               []() -> Result<std::string> {
                 if (auto st = detail::removeApp(); !st) return Fail(st.error());
                 const std::string dir = paths::Root() + "/var/run/bris-vane-app";
                 struct stat st {};
                 if (lstat((dir + "/helper.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                   unlink((dir + "/helper.sock").c_str());
                 rmdir(dir.c_str());
                 return std::string();
               },
               true});
  s.push_back({"Deleting program files", [] { return deleteProgramFiles(); }, true});
  s.push_back({"Cleaning up data", [purge] { return cleanUp(purge); }});
  return s;
}

}  // namespace qvl::install
