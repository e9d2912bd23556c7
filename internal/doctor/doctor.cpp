// The doctor's checks, in the order the report shows them.
#include "doctor/doctor.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "baits/plant.h"
#include "baits/stores.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "config/secrets.h"
#include "doctor/internal.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"
#include "virozurav/virozurav.h"
#include "watchdog/watchdog.h"

namespace qvl::doctor {

using namespace std::chrono_literals;
using Add = std::function<void(Level, std::string_view, std::string, std::string_view)>;

namespace detail {

// A std::function without a target tests false, which is how these wrappers choose between hook
// and system; calling an empty one would throw. The real check uses the effective user, so a run
// under sudo counts as root.
bool isRoot() { return hooks::IsRoot ? hooks::IsRoot() : geteuid() == 0; }
std::string serviceStatus() { return hooks::ServiceStatus ? hooks::ServiceStatus() : svcctl::Status(); }
qvl::Result<std::string> serviceProgram() { return hooks::ServiceProgram ? hooks::ServiceProgram() : svcctl::Program(); }
bool watching() { return hooks::Watching ? hooks::Watching() : svcctl::Watching(); }
std::shared_ptr<undo::System> undoSystem() {
  return hooks::UndoSystem ? hooks::UndoSystem() : std::make_shared<undo::sysDarwin>();
}
bool shieldSupported() { return hooks::ShieldSupported ? hooks::ShieldSupported() : virozurav::Supported(); }
// A service that is installed but not running still counts: only kNotInstalled means no.
bool installed(const std::string& status) { return status != svcctl::kNotInstalled; }

}  // namespace detail

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Fields counts months from 1 and the table from 0; adding 11 instead of subtracting 1 keeps the
// index from going negative. January gives 12 % 12 = 0, December 23 % 12 = 11.
std::string_view month(const Civil& c) { return kMonths[(c.month + 11) % 12]; }
std::string clock(const Time& t) {
  const Civil c = t.Local().Fields();
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

// stat follows links, so a link to nothing counts as missing, and so does a path that can't be
// looked up for lack of permission.
bool exists(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0;
}

std::string runningProgram() {
  auto self = hooks::SelfPath ? hooks::SelfPath() : [] () -> qvl::Result<std::string> {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(Error::Errno(errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }();
  // An empty result means the path is unknown; Run then says nothing about where the program runs
  // from.
  if (!self) return "";
  char resolved[PATH_MAX];
  // Links are resolved so that Run compares the real location with the install folder. If that
  // fails, the unresolved path is still better than none.
  if (realpath(self->c_str(), resolved)) return resolved;
  return *self;
}

void checkDetection(bool /*root*/, const config::State* st, const std::string& status, const Add& add) {
  if (auto s = baits::StoreListErr(); !s)
    add(kFailure, "Flight recorder",
        s.error().Text() +
            ": it only watches the real files a bait stands in for, not your browsers' other secrets, keychain or "
            "keys. Install QVL again to repair",
        "");
  // Set only by the "Watching baits" item, since a "Finder copies" item says nothing about the
  // watch and must not suppress the live check below.
  bool reported = false;
  if (st) {
    for (const auto& h : st->Health) {
      if (h.Name != "Watching baits" && h.Name != "Finder copies") continue;
      const bool watch = h.Name == "Watching baits";
      reported = reported || watch;
      // A failed watch is a failure with the access instructions; failed Finder copies are only a
      // warning and offer no fix.
      add(h.OK ? kOK : watch ? kFailure : kWarning, h.Name, h.Detail + " (as of the service's last check)",
          !h.OK && watch ? kWatchAccessFix : "");
    }
  }
  // The service's own finding wins over the live question, so the report never holds two opposing
  // lines about the watch.
  if (reported) return;
  // When the service neither watches nor runs, nothing is added: Run has already put a "Service"
  // failure in the report.
  if (detail::watching())
    add(kOK, "Watching baits", "on; the service hasn't reported its check yet", "");
  else if (status == svcctl::kRunning)
    add(kFailure, "Watching baits",
        "the service runs but isn't watching the baits: it most likely lacks Full Disk Access", kWatchAccessFix);
}

void checkTraps(const config::Config&, const Add&) {
  // The clipboard bait and the miner trap don't exist on this system.
}

// Adds exactly one line when the shield is supported. The order of the branches matters: what the
// settings ask for comes first, then whether the service runs, and only then whether the DNS
// setting is really held.
void checkVirOzurav(const config::Config& cfg, const std::string& status, const Add& add) {
  if (!detail::shieldSupported()) return;
  // Asked of the system rather than read from the settings, so the two can be compared: off but
  // held is a leftover, on but not held is not filtering.
  const bool held = hooks::ShieldHeld ? hooks::ShieldHeld() : virozurav::Engaged();
  const auto& v = cfg.VirOzurav;
  const Time now = Now();
  constexpr std::string_view kName = "VirOzurav";
  if (!v.On) {
    if (held) add(kWarning, kName, "off, but its DNS setting is still in place", "qvl doctor --fix");
    else add(kNotice, kName, "off", "qvl virozurav on");
  } else if (!v.PausedUntil.IsZero() && v.PausedUntil.After(now)) {
    // A pause whose end has passed falls through to the checks below, so PausedUntil need not be
    // cleared for the report to be right.
    add(kNotice, kName, "paused until " + clock(v.PausedUntil), "qvl virozurav pause off");
  } else if (status != svcctl::kRunning) {
    // Tested before held, so that a DNS setting still in place can't produce an OK line while the
    // service is down.
    add(kWarning, kName,
        "on, but QVL's service isn't running: lookups go straight to your DNS servers, unfiltered, until it is",
        "qvl doctor --fix");
  } else if (held) {
    add(kOK, kName,
        "on: lookups go through it; its DNS setting is a temporary one that macOS removes the moment QVL's guard "
        "process ends, and the guard ends when the service stops or dies or its resolver stops answering for about "
        "5 seconds (never written to disk: gone at every restart)",
        "");
  } else {
    std::string why = hooks::ShieldConflict ? hooks::ShieldConflict() : virozurav::Conflict();
    // With no known conflict, the likely state is that the service is still getting ready, which
    // needs no action.
    if (why.empty()) why = "the service switches it in once its lists are downloaded and it answers";
    add(kWarning, kName, "on, but not filtering: " + why, "");
  }
}

// Adds one main line, picked by the first condition that fits, then the notes. st may be null here
// and is passed on as it is.
void checkUndo(const config::Config& cfg, const config::State* st, const Add& add) {
  auto sys = detail::undoSystem();
  const undo::Status s = undo::StatusFrom(*sys, &cfg, st, Now());
  if (!s.Supported) return;
  constexpr std::string_view kName = "Ransomware undo";
  // Copies that remain after switching off get their own wording, so that the person knows they
  // still exist and will go by age.
  if (!s.On && s.Copies > 0) {
    add(kNotice, kName,
        s.Copies == 1 ? std::string("off; QVL's copy is left to age out")
                      : fmt::format("off; QVL's {} copies are left to age out", s.Copies),
        "qvl undo on");
  } else if (!s.On) {
    add(kNotice, kName, "off", "qvl undo on");
  } else if (!s.Problem.empty()) {
    // A Problem hides a Warn when both are set, and either one hides the count of copies; only the
    // Problem offers a repair command.
    add(kWarning, kName, "on, but " + s.Problem, "qvl doctor --fix");
  } else if (!s.Warn.empty()) {
    add(kWarning, kName, "on, but " + s.Warn, "");
  } else if (s.Copies > 0) {
    const Civil c = s.Newest.Local().Fields();
    add(kOK, kName,
        fmt::format("on: {} copies, the newest from {} {:02}:{:02}", s.Copies, kWeekdays[c.weekday % 7], c.hour,
                    c.minute),
        "");
  } else {
    add(kNotice, kName, "on; the first copy is being taken", "qvl undo now");
  }
  // Notes follow whichever main line was added, including the "off" ones; an unsupported system
  // returns before reaching them.
  for (const auto& n : s.Notes) add(kNotice, kName, n, "");
}

// "; Your Documents folder is synced by OneDrive, ..." when one of the
// person's folders lies in OneDrive.
std::string oneDriveNote(const config::UserInfo& u) {
  // Starts with a space because Run appends the note straight after a finished sentence; when
  // neither folder matches, the empty string leaves that sentence unchanged.
  std::string note;
  for (const std::string* dir : {&u.Desktop, &u.Documents})
    if (ToLower(*dir).find("onedrive") != std::string::npos)
      note = " Your " + std::string(BaseName(*dir)) + " folder is synced by OneDrive, so OneDrive will read baits there.";
  return note;
}

}  // namespace

const std::map<std::string, std::string>& SyncClients() {
  // Keys must be lower case, because Run lowers the process name before an exact lookup. Several
  // keys may share a product: "arq" and "arqagent" both give "Arq". The table is built on the
  // first call and lives until the program ends, so the returned reference stays valid.
  static const std::map<std::string, std::string> table = {
      {"dropbox", "Dropbox"},
      {"google drive", "Google Drive"},
      {"onedrive", "OneDrive"},
      {"box", "Box"},
      {"megaclient", "MEGA"},
      {"pcloud drive", "pCloud"},
      {"syncthing", "Syncthing"},
      {"resilio sync", "Resilio Sync"},
      {"nextcloud", "Nextcloud"},
      {"arq", "Arq"},
      {"arqagent", "Arq"},
      {"bztransmit", "Backblaze"},
      {"bzfilelist", "Backblaze"},
      {"crashplanservice", "CrashPlan"},
      {"carbon copy cloner", "Carbon Copy Cloner"},
      {"superduper!", "SuperDuper!"},
      {"chronosync", "ChronoSync"},
      {"rclone", "rclone"},
      {"restic", "restic"},
      {"borg", "Borg"},
      {"kopia", "Kopia"},
      {"backupd", "Time Machine"},
  };
  return table;
}

// Meant for a time still ahead; Run checks that before calling.
std::string Until(const Time& t) {
  const auto d = t.Sub(Now());
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  // The cast drops the part hour and the 1 counts it as a whole one: 5h20m away reads "6h left",
  // so a last half hour reads "1h left", not 0.
  if (d <= 48h) return fmt::format("{}h left", hours + 1);
  // Adding 0.5 before the cut to an integer rounds to the nearest day: 60 hours is 2.5 + 0.5 = 3
  // days, 70 hours is 2.92 + 0.5 = 3.42, also 3.
  const double days = std::chrono::duration<double, std::ratio<3600>>(d).count() / 24 + 0.5;
  return fmt::format("{} days left", static_cast<int64_t>(days));
}

std::vector<Result> Run() {
  std::vector<Result> out;
  // Captures out by reference, so it may only be used while Run is active. Name and fix are copied
  // into the Result, so callers may pass views of short-lived text.
  const Add add = [&out](Level level, std::string_view name, std::string detail, std::string_view fix) {
    out.push_back({level, std::string(name), std::move(detail), std::string(fix)});
  };
  const bool root = detail::isRoot();

  // Comes before the settings are loaded, so these notices appear even when that fails and Run
  // returns early.
  for (const auto& dir : config::MovedAside())
    add(kNotice, "Data folder",
        "QVL found its data folder made by someone who isn't an administrator (or a link to somewhere else), so it "
        "moved it aside to " +
            dir +
            " and started a new one, with default settings. If it held your settings, an administrator can look at "
            "what's in it; delete it once you have",
        "");

  auto cfg = config::LoadConfig();
  if (!cfg) {
    // Everything below reads the settings, so without them the report ends here.
    add(kFailure, "Installed", cfg.error().Text(), "qvl install");
    return out;
  }
  const Civil since = cfg->InstalledAt.Local().Fields();
  add(kOK, "Installed", fmt::format("since {} {}, {} for {}", month(since), since.day, since.year, cfg->User.Name),
      "");
  auto loaded = config::LoadState();
  // Points into loaded, which has to stay alive for the rest of Run. Null means the state couldn't
  // be read; the checks that need it are then left out, not reported as failures.
  const config::State* st = loaded ? &*loaded : nullptr;

  // Program files.
  const std::string program = paths::InstalledService();
  // Kept for the service check below: with the program gone, starting the service can't help, so
  // the advice there becomes a new install instead of a repair.
  const bool programThere = exists(program);
  if (!programThere) {
    add(kFailure, "Program files",
        "missing " + program + ": another antivirus may have quarantined it. Run QVL's setup again to repair",
        "qvl install");
  } else if (const std::string self = runningProgram(); !self.empty() && !paths::Under(self, paths::InstallDir())) {
    // Reached only when the installed program exists and the running one is known to lie outside
    // the install folder.
    add(kNotice, "Program files",
        "you're running a copy from " + std::string(DirName(self)) + "; the installed one is in " + paths::InstallDir(), "");
  }

  // The service and the program it runs.
  const std::string status = detail::serviceStatus();
  const bool isInstalled = detail::installed(status);
  // Stays empty when the service's program can't be read, so the "Service" line then says just
  // "running".
  std::string suffix;
  if (isInstalled) {
    if (auto p = detail::serviceProgram(); p && !p->empty()) {
      suffix = ": com.brisvane.service runs " + *p;
      // A wrong program gets a line of its own besides the "Service" line, since a service can be
      // running and still run the wrong thing.
      if (!paths::Same(*p, program))
        add(kFailure, "Service program", "com.brisvane.service is set to run " + *p + ", not QVL's " + program,
            "qvl doctor --fix");
    }
  }
  if (status == svcctl::kRunning) {
    // A running process may still be stuck, so its heartbeat has to be at most 180 seconds old:
    // 170 passes, 190 warns. Without a readable state there is no heartbeat to judge, and the
    // running status alone decides.
    if (st && (st->Heartbeat.IsZero() || Now().Sub(st->Heartbeat) > 180s))
      add(kWarning, "Service",
          "running but no heartbeat since " + clock(st->Heartbeat) + " (see " + paths::LogFile() + ")",
          "qvl doctor --fix");
    else
      add(kOK, "Service", "running" + suffix, "");
  } else if (!programThere) {
    add(kFailure, "Service", status + ": QVL isn't protecting this Mac (its program is gone)", "qvl install");
  } else {
    add(kFailure, "Service", status + ": QVL isn't protecting this Mac", "qvl doctor --fix");
  }

  // The agent's presence is reported to everyone, its absence only to root and only with the
  // service installed; without a service the failure above already says the Mac isn't protected.
  if (exists(watchdog::PlistPath()))
    add(kOK, "Stopped warning", "launchd checks QVL at login and every hour (com.brisvane.service.check)", "");
  else if (root && isInstalled)
    add(kWarning, "Stopped warning",
        "nothing would tell you if QVL stopped: its launchd agent is missing "
        "(/Library/LaunchAgents/com.brisvane.service.check.plist)",
        "qvl doctor --fix");

  // Has to follow the service lines, because it stays silent about the watch when the service is
  // down and nothing was reported.
  checkDetection(root, st, status, add);

  if (st) {
    int active = 0, retired = 0, missing = 0;
    for (const auto& [id, b] : st->Baits) {
      if (b.Status == "retired") {
        // The files of a retired bait are not looked for, so their absence doesn't count as
        // missing.
        ++retired;
        continue;
      }
      ++active;
      // Counts files, while active counts baits: one bait with three files gone adds 3 to missing
      // and 1 to active.
      for (const auto& f : b.Files)
        if (!exists(f.Path)) ++missing;
    }
    if (missing > 0)
      add(kWarning, "Baits", fmt::format("{} file(s) missing (the service restores them every 5 minutes)", missing),
          "qvl doctor --fix");
    else
      add(kOK, "Baits",
          fmt::format("{} active", active) +
              (retired > 0 ? fmt::format(", {} retired (you installed the real app)", retired) : ""),
          "");

    if (const auto names = baits::WaitingNames(st); !names.empty()) {
      const std::string head = fmt::format("{} not planted yet ({}): ", names.size(), JoinStrings(names, ", "));
      // A working watch is taken as proof of Full Disk Access, so advising it again would be
      // pointless: the line drops to a notice without a fix. Otherwise the missing access is the
      // likely cause and the warning says how to grant it.
      if (detail::watching())
        add(kNotice, "Baits waiting",
            head + "macOS still doesn't let QVL make their folders, even with Full Disk Access. QVL tries again "
                   "every 5 minutes",
            "");
      else
        add(kWarning, "Baits waiting",
            head + "macOS didn't let QVL make their folders. QVL plants them by itself once it has Full Disk Access",
            kWaitingAccessFix);
    }

    if (st->Isolation) {
      const Civil c = st->Isolation->Since.Local().Fields();
      add(kWarning, "Network",
          fmt::format("Mac is isolated since {} {} {:02}:{:02}", month(c), c.day, c.hour, c.minute), "qvl release");
    }
    if (!st->Frozen.empty())
      add(kWarning, "Frozen processes", fmt::format("{} still frozen", st->Frozen.size()), "qvl alerts");
  }

  // If the process list can't be read, the "Sync & backup" line is simply left out.
  auto procs = hooks::Processes ? hooks::Processes() : procinfo::Snapshot();
  if (procs) {
    std::vector<std::string> found;
    for (const auto& [pid, e] : *procs) {
      auto it = SyncClients().find(ToLower(e.Exe));
      // Compares product names, not process names, so "bztransmit" and "bzfilelist" running
      // together list Backblaze once.
      if (it != SyncClients().end() && std::find(found.begin(), found.end(), it->second) == found.end())
        found.push_back(it->second);
    }
    if (!found.empty())
      add(kNotice, "Sync & backup",
          JoinStrings(found, ", ") + " running: if they trip baits, learning mode suggests an ignore rule." +
              oneDriveNote(cfg->User),
          "qvl learn");
  }

  // An end that is unset or already past adds no line.
  if (!cfg->LearningUntil.IsZero() && cfg->LearningUntil.After(Now()))
    add(kNotice, "Learning mode",
        Until(cfg->LearningUntil) + ": only critical readers are stopped, the rest just raise an alert", "qvl learn");

  checkTraps(*cfg, add);
  checkVirOzurav(*cfg, status, add);
  checkUndo(*cfg, st, add);

  // Without root there is no "Phone alerts" line at all, and the same goes for secrets that fail
  // to load.
  if (root) {
    if (auto sec = config::LoadSecrets(); sec) {
      const auto& phone = sec->Phone;
      // Asked first, so that alerts switched off on purpose give a notice and not a warning about
      // incomplete settings.
      if (!phone.Enabled())
        add(kNotice, "Phone alerts", "off", "qvl configure");
      else if (const std::string problem = phone.SendProblem(); !problem.empty())
        add(kWarning, "Phone alerts", problem, "qvl phone");
      else
        add(kOK, "Phone alerts", phone.Describe(), "qvl phone test");
    }
  }
  return out;
}

}  // namespace qvl::doctor
