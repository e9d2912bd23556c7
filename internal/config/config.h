// The person's settings (config.json), the vocabulary every part speaks
// (alert levels, response words, presets, trust rules) and the person record.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::config {

// ---- Person record -------------------------------------------------------

// One account as the system sees it. The first eight fields are always
// stored; the four persona fields are left out when empty.
struct UserInfo {
  std::string SID;  // numeric user ID as decimal text
  std::string Name;
  std::string Profile;  // home folder, lexically cleaned
  std::string Desktop;
  std::string Documents;
  std::string Downloads;
  std::string LocalAppData;
  std::string RoamingAppData;
  std::string DecoyBrowser;
  std::string Variant;
  std::map<std::string, std::string> Embedded;
  std::map<std::string, std::string> Names;
};

// A person: an account in this system's login range (root never is one).
bool IsPersonUID(long long uid);

// ---- Alert levels and response words ------------------------------------

using Tier = std::string;
inline const Tier kInfo = "info";
inline const Tier kWarn = "warn";
inline const Tier kCritical = "critical";
// info 1, warn 2, critical 3, anything else (case matters) 0.
int Rank(std::string_view tier);

using Action = std::string;
inline const Action kFreeze = "freeze";
inline const Action kBlockProgram = "block-program";
inline const Action kIsolate = "isolate";
inline const Action kKill = "kill";
inline const Action kPutBack = "put-back";
inline const Action kLeftRunning = "left-running";
inline const Action kDisableAdapters = "disable-adapters";
// Not a response: what was in force (a freeze, a cut-off) ended with a
// restart; the detail says what ended.
inline const Action kEnded = "ended";

// The sentence for a menu; unknown words come back unchanged.
std::string Describe(std::string_view action);
// The phrase for use inside a sentence; unknown words come back unchanged.
std::string Verb(std::string_view action);
// The past-tense line for an action taken, with the responder's detail.
std::string Done(std::string_view action, std::string_view detail);

using Responses = std::map<Tier, std::vector<Action>>;

struct PresetInfo {
  std::string ID;
  std::string Name;
  std::string Says;
  config::Responses Responses;
};
// "alert", "balanced", "strict", in that order; copy what you take out.
const std::vector<PresetInfo>& Presets();

// ---- Settings records ----------------------------------------------------

struct BaitConfig {
  std::string ID;
  std::string Path;  // where the person put a custom decoy file
};

// One trust rule. Every key is left out when empty.
struct IgnoreRule {
  std::string Path;
  std::string Signer;
  std::string SHA256;
  std::string CommandLine;
  std::string Dir;
  std::vector<std::string> Baits;
  bool Tricks = false;
  std::string Note;

  // 12 lower-case hexadecimal digits, stable across notes and the order and
  // case of the decoy IDs.
  std::string ID() const;
  bool SameProgram(const IgnoreRule& o) const;
  bool CoversBait(std::string_view bait_id) const;
};

struct VirOzurav {
  bool On = false;
  std::vector<std::string> Categories;
  std::vector<std::string> Allow;
  Time PausedUntil;

  bool Paused(const Time& now) const;
};

struct Undo {
  bool On = false;
  int EveryHours = 0;
  int KeepDays = 0;
  int CapPercent = 0;
  Time OnSince;

  std::chrono::hours Every() const;
  std::chrono::hours Keep() const;
  int Cap() const;
  Time Since() const { return OnSince; }
};
// The offered choices, default first.
inline constexpr int kEveryChoices[] = {4, 2, 8, 24};
inline constexpr int kKeepChoices[] = {3, 1, 7};
inline constexpr int kCapChoices[] = {3, 2, 5};

struct Config {
  int Version = 0;
  UserInfo User;
  std::vector<BaitConfig> Baits;
  std::string Preset;
  config::Responses Responses;
  Time LearningUntil;
  std::vector<IgnoreRule> Ignore;
  Tier PhoneMinTier;
  bool CleanRecent = false;
  bool CanaryEnabled = false;
  bool InstantFreeze = false;
  bool AutoUpdate = false;
  std::string UpdateChannel;
  Time InstalledAt;
  std::map<std::string, std::string> Extra;  // compact JSON text per key, kept as read
  bool ClipboardBait = false;
  bool MinerTrap = false;
  config::VirOzurav VirOzurav;
  config::Undo Undo;
  bool NoRecorder = false;
  bool NoMemoryImage = false;
  bool WeeklySummary = false;
  Time WeeklySince;
  bool TrayOff = false;
  bool OpenAtStartup = false;
  bool NoAgentTrust = false;

  // Sets Preset and a fresh copy of that preset's responses; "unknown preset
  // %q" and no change for an ID not in Presets.
  Status ApplyPreset(std::string_view id);
  // The preset's Name, or "Custom"; responses are not compared.
  std::string PresetName() const;
  bool Learning(const Time& now) const;
  std::vector<Action> ActionsFor(std::string_view tier, const Time& now) const;
  bool LearningMatters() const;
  std::vector<IgnoreRule> SortedIgnore() const;
  bool TrayOn() const { return !TrayOff; }
};

inline constexpr int kVersion = 7;

// A new record with the defaults, automatic updates on and the balanced
// responses.
Config Defaults();

// "QVL is not installed (run `qvl install`)": the settings file is missing.
inline const Error ErrNotInstalled = Error::Sentinel("QVL is not installed (run `qvl install`)");

Result<Config> LoadConfig();
Status SaveConfig(const Config& c);

// The settings record as stored and read back (used by LoadConfig and
// SaveConfig; exposed for the views that show or take whole records).
std::string MarshalConfig(const Config& c);
// Decodes over `c`; "parse <where>: <cause>" is the caller's to add.
Status UnmarshalConfig(std::string_view text, Config& c);

}  // namespace qvl::config
