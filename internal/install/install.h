// Putting the system in place and taking it away again: the ordered install
// and uninstall steps the command line's step runner carries out, the first
// settings, the program copy and the command link, the choice of the
// protected account, and the reconciliation of the planted decoys with the
// chosen ones. Everything here runs in the `qvl` process of the command that
// asked, as root; the background service is only started, stopped and
// signalled through its control.
//
//   install::Options o{.Baits = {"aws"}, .Preset = "balanced", .Version = "v1"};
//   if (auto st = ui::RunSteps("Setting up Quorvel", install::Steps(o)); !st) ...
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "ui/ui.h"

namespace qvl::undo {
class System;
}  // namespace qvl::undo

namespace qvl::install {

// One step of an install or uninstall list.
using Step = ui::Step;

// The installer's choices.
struct Options {
  std::vector<std::string> Baits;        // catalog decoy IDs
  std::vector<std::string> CustomBaits;  // paths of the person's own files
  std::string Preset;                    // "alert", "balanced", "strict" or "custom"
  config::Responses Responses;           // when Preset is "custom"
  int LearningDays = 0;
  config::PhoneConfig Phone;
  config::Tier PhoneMinTier;  // empty keeps the saved one
  std::string CanaryEmail;
  bool CleanRecent = false;
  bool KeepLearning = false;
  bool AutoUpdate = false;
  std::optional<bool> ClipboardBait;
  std::optional<bool> MinerTrap;
  std::optional<std::vector<std::string>> VirOzurav;
  std::optional<bool> Undo;
  std::string Version;
  std::string User;  // the account named on the command line; empty: automatic
  std::optional<std::vector<std::string>> Tour;
};

// The install list for the options (14 to 17 steps).
std::vector<Step> Steps(const Options& o);
// The uninstall list (always 12 steps).
std::vector<Step> UninstallSteps(bool purge);

// The first settings of an install that finds none.
config::Config FirstSettings();

// The running program is copied over `dst`: written beside it, flushed,
// renamed over it in one step and the folder flushed, so that there is never
// a moment without a program at `dst`.
Status CopyFile(const std::string& src, const std::string& dst);
// The command link /usr/local/bin/qvl to the program in the install folder.
Status AddToPath(const std::string& install_dir);
// Removes the command link only when it is ours.
void RemoveFromPath(const std::string& install_dir);
std::string CommandLink();

// The stand-in for the macOS program at `mac_path` is in place, or the
// program running carries it: then the install puts it in place with the
// program files, before any later step asks for it, and a first install may
// offer what needs it.
bool StandInComing(std::string_view mac_path);

// Asks the running service to reload its settings.
Status Reload();
// The management links of the saved canary tokens; none when the secrets
// can't be read.
std::vector<std::string> CanaryLinks();
// The address canary tokens email: the one the saved tokens were made for,
// since a token keeps it for good, else the one asked for.
std::string CanaryAddress(const config::Secrets& sec, const std::string& asked);
// Registers the canary tokens not saved yet, for CanaryAddress, and saves
// secrets and settings: how many were made now.
Result<int> MakeCanaryTokens(config::Config& cfg, config::Secrets& sec, const std::string& email);
// A test message through the phone channel.
Status SendTest(const config::PhoneConfig& phone);

// ---- The protected account -------------------------------------------------

struct PersonChoice {
  config::UserInfo User;
  std::string Note;
  bool Moved = false;
};
// Chooses the account to protect: `name` when given, else automatically, set
// against the account protected before.
Result<PersonChoice> Person(std::string_view name);
Result<config::UserInfo> CurrentUser();
// IDs of the live planted decoys of the account.
std::set<std::string> OurBaits(std::string_view sid);
// The end of the "Optional extras" step.
Result<std::string> leaveTour(const std::vector<std::string>& extras);
std::string stayOff(const std::vector<std::string>& extras);
std::string tourWords(const std::vector<std::string>& extras);

// ---- Decoy reconciliation --------------------------------------------------

struct Planting {
  int created = 0, removed = 0, moved = 0, n = 0;
  std::vector<std::string> errs, notes, waiting;
  std::string waitWhy;
};
Result<std::string> SyncBaits(const config::Config& cfg);
Result<std::string> plantBaits(const config::Config& cfg, const config::Secrets& sec);
// The reconciliation itself: changes the state in place, never fails.
Planting syncBaitsIn(config::State& state, const config::Config& cfg, const config::Secrets& sec);
std::string words(const Planting& p, std::string_view name);
// Adds a catalog decoy to the settings and saves them; plants nothing.
Status AddCatalogBait(config::Config& cfg, std::string_view id);
// Gives every catalog decoy fresh file names and plants again: "%d baits
// renamed".
Result<std::string> RenameBaits(config::Config& cfg);
// Takes one decoy (and those inside it) away and plants it again with fresh
// content.
Result<std::string> ReplantBait(const config::Config& cfg, std::string_view id);
std::string waitingWords(const std::vector<std::string>& names, std::string_view why);
std::string CustomID(std::string_view path);
std::pair<std::vector<config::BaitConfig>, std::vector<std::string>> customBaits(
    const std::vector<std::string>& paths, const config::UserInfo& person);
bool anyPlanted();
void placeEmbedded(config::Config& cfg, const std::set<std::string>& planted, std::string_view id);

// ---- Uninstall -------------------------------------------------------------

std::string removedWords(int removed, const std::vector<std::string>& left, bool refused);

// What letting go of every hold did: one sentence each, and what failed.
struct Released {
  std::vector<std::string> Lines;
  std::vector<std::string> Errors;
};

// ---- The desktop app -------------------------------------------------------

// The program's version, as the command line hands it over ("dev" when none).
inline std::string Version = "dev";

// Builds /Applications/QVL.app around the app program at `src`, signs it and
// puts it in place with one rename (a swap when a bundle of ours is there).
Status InstallApp(const std::string& src);
// The bundle's Info.plist and icon file.
std::string InfoPlist(std::string_view version);
std::string Icns();
// The version in the bundle: "v" dropped, a beta suffix dropped, "0.0.0"
// unless three parts of digits remain.
std::string BundleVersion(std::string_view version);
bool Releasable(std::string_view v);
// The app isn't left out on purpose (no marker file).
bool AppWanted();
// Wanted and in place: the app asks the tour's questions itself.
bool appAsks();
// The path and every folder above it are root's and nobody else may change
// them.
Status RootOnly(const std::string& path);
// Writes the left-out marker and removes the app.
Status leaveAppOut();
// Ends running copies of the app, unless the calling app is spared.
void closeApps();
// The install list's app step.
std::vector<Step> appSteps(std::string_view version);
// Registers the bundle again with Launch Services when its program exists.
Status RefreshApp(std::string_view version);
// Spares the desktop app that asked for the uninstall; whether it is there.
bool SpareCallingApp();

// ---- Hooks -----------------------------------------------------------------

namespace hooks {
// Deletes the service (stop, then its property list).
extern std::function<Status()> DeleteService;
// Whether the shield was on.
extern std::function<bool()> ShieldWasOn;
// Takes the shield out: switches it out of the system's DNS, deletes its
// lists and takes its listener address off the loopback interface. Whether
// anything was switched off or released, and the first error of the
// switch-out and the address release.
extern std::function<std::pair<bool, Status>()> TakeShieldOut;
// Switches the shield out of the system's DNS; its answer is not shown.
extern std::function<void()> ShieldOff;
// The snapshot backend whose copies ransomware undo made.
extern std::function<std::unique_ptr<undo::System>()> UndoSystem;
// Lifts the responses of all alerts and lets go of the processes frozen while
// a decision was still open: frozen programs run again, blocked programs get
// their internet back, isolation and switched-off adapters are given back.
extern std::function<Released()> ReleaseAll;
// Removes the packet-filter rules.
extern std::function<Status()> Unisolate;
// The running program's absolute path.
extern std::function<Result<std::string>()> Self;
// The folder the stand-in programs are installed to (empty: none are copied).
extern std::function<std::string()> StandInDir;
}  // namespace hooks

// How long the Full Disk Access wait lasts, and how often it looks.
inline std::chrono::milliseconds kFullDiskPoll{500};
// How long the install's block-list download may take.
inline std::chrono::milliseconds kListsLimit{180000};

}  // namespace qvl::install
