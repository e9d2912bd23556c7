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
#include "paths/paths.h"
#include "people/people.h"
#include "platform/platform.h"
#include "svcctl/svcctl.h"
#include "watchdog/watchdog.h"

namespace qvl::install {

namespace hooks {
std::function<Status()> DeleteService = [] { return svcctl::Delete(); };
std::function<bool()> ShieldWasOn = [] {
  auto c = config::LoadConfig();
  return c && c->VirOzurav.On;
};
// The shield puts nothing into the system's DNS on this platform yet: there
// is nothing to switch out.
std::function<std::pair<bool, Status>()> TakeShieldOut = [] { return std::pair<bool, Status>{false, Ok()}; };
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
  // Ransomware undo is not supported on this platform's volumes unless the
  // undo package says so; its copies age out by themselves there.
  s.push_back({"Deleting QVL's ransomware-undo copies", []() -> Result<std::string> { return std::string(); }, true});
  s.push_back({"Releasing frozen processes and network blocks",
               []() -> Result<std::string> { return std::string(); }, true});
  s.push_back({"Removing baits", [] { return removeBaits(); }});
  s.push_back({"Removing network rules and Full Disk Access",
               []() -> Result<std::string> {
                 (void)qvl::Run(qvl::Command{.argv = {platform::Program("/usr/bin/tccutil"), "reset", "SystemPolicyAllFiles",
                                            std::string(svcctl::kLabel)},
                                   .timeout = std::chrono::seconds(10)});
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
