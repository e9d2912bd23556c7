// The service state (state.json): what the system must remember between runs
// that is not a setting. Every change is a read-change-write under a
// cross-process file lock; a damaged file is recovered from its backup copy.
// Also the alert lock, the data folder's modes and small look-ups on the
// state that several parts share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/timeval.h"
#include "config/config.h"

namespace qvl::config {

// ---- Records -------------------------------------------------------------

struct BaitFile {
  std::string Path;
  bool Audit = false;  // touching this file counts as taking the bait
  std::string Text;    // the text as planted, for kinds that keep it
  int64_t Size = 0;
  Time ModTime;
  bool Created = false;  // the system created the file
};

struct BaitState {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::vector<BaitFile> Files;
  std::vector<std::string> CreatedDirs;
  std::string Status;  // "ok", "error" or "retired"
  std::string StatusNote;
  Time RetiredAt;
  Time CreatedAt;
  Time LastCheck;
  std::string Owner;  // account ID of the decoy's owner
};

struct WaitingBait {
  std::string Name;
  std::string Owner;
  Time Since;  // first try for this owner
  Time Tried;  // last try
  std::string Why;
};

struct FrozenProcess {
  uint32_t PID = 0;
  int64_t CreateTime = 0;  // start time in microseconds; 0 matches any
  std::string Image;
  std::string AlertID;
  Time Since;
  // The control groups the process came from, one "<id>:<controllers>:<path>"
  // line per hierarchy (platform::HomeGroups): whoever lets it go, after a
  // restart or from a command, puts it back there. Empty in older records.
  std::vector<std::string> HomeGroups;
};

struct BlockedProgram {
  std::string Path;
  std::string AlertID;
  Time Since;
};

struct Isolation {
  Time Since;
  std::string AlertID;
  std::string Method;  // "wfp" (packet-filter rules) or "adapters"
};

struct HealthItem {
  std::string Name;
  bool OK = false;
  std::string Detail;
};

struct UpdateStatus {
  Time LastCheck;
  std::string Latest;
  std::string LastResult;
  Time UpdatedAt;
  std::string UpdatedTo;
};

struct ClientDir {
  std::string Path;
  std::string SID;
};

struct WeeklyState {
  Time Sent;
  Time Tried;
  int Tries = 0;
};

struct UndoCopy {
  std::string ID;
  std::string Volume;
  std::string Device;
  Time Created;
  Time Held;
  std::vector<std::string> HeldFor;  // alert IDs
};

struct UndoStorage {
  std::string Volume;
  int64_t Before = 0;
  bool Created = false;
  int64_t Set = 0;
  bool Theirs = false;
};

struct UndoDisk {
  std::string Volume;
  int64_t Total = 0;
  int64_t Free = 0;
  bool Known = false;
  int64_t Used = 0;
  int64_t Max = 0;
  Time At;
};

struct UndoState {
  std::vector<UndoCopy> Copies;
  std::vector<UndoStorage> Storage;
  Time LastTry;
  std::string LastError;
  std::string LastSkip;
  Time LastCatchCopy;
  std::vector<UndoCopy> Vanished;
  std::vector<UndoDisk> Disks;
  bool WasOn = false;
  std::map<std::string, int64_t> Baselines;
};

// At most this many entries stay in State::FormerFileIDs.
inline constexpr size_t kMaxFormerIDs = 256;

struct State {
  std::map<std::string, BaitState> Baits;
  std::optional<uint32_t> AuditOriginal;
  std::optional<uint32_t> RegistryAuditOriginal;
  std::string Bookmark;
  std::optional<config::Isolation> Isolation;
  std::vector<BlockedProgram> Blocked;
  std::vector<FrozenProcess> Frozen;
  std::vector<FrozenProcess> Pending;
  std::vector<std::string> DisabledAdapters;
  std::map<std::string, std::vector<std::string>> DialCache;
  Time Heartbeat;
  std::string ServiceVersion;
  std::vector<HealthItem> Health;
  std::map<std::string, std::string> Persona;
  std::optional<UpdateStatus> Update;
  Time LearningNotice;
  std::vector<std::string> RecorderDirs;
  std::vector<ClientDir> ClientDirs;
  std::map<std::string, UserInfo> BaitOwners;
  std::map<std::string, std::string> FormerFileIDs;
  std::string Protected;
  std::string AppNews;  // "owed", "sent" or "dropped"
  Time AppNewsSince;
  std::string AppRefreshed;
  std::string WhatsNewBase;
  WeeklyState Weekly;
  std::optional<UndoState> Undo;
  std::map<std::string, WaitingBait> Waiting;

  // Some entry of Frozen carries the alert ID.
  bool IsFrozen(std::string_view alert_id) const;
  // Some entry of Blocked has the same path (paths::Same).
  bool IsBlocked(std::string_view path) const;
  // The account that owns the decoy (nullptr: the decoy is missing). The
  // protected person unless the decoy names another owner; a record for an
  // owner not on file carries only its ID and the person's persona fields.
  UserInfo OwnerOf(const BaitState* bait, const UserInfo& person) const;
  // Files the account under its ID and drops owners no decoy names.
  void RecordOwner(const UserInfo& user);
  // Remembers an identity a decoy file had; the map never grows past
  // kMaxFormerIDs entries.
  void KeepFormerID(const std::string& key, const std::string& value);
};

// The stored form (two-blank indent, no final newline) and decoding over a
// record; used by the state file and the views that show it.
std::string MarshalState(const State& s);
Status UnmarshalState(std::string_view text, State& s);

// ---- Reading and changing ------------------------------------------------

// The current state for reading. Takes no lock and never writes: a damaged
// file is answered from the backup copy, or as a fresh state.
Result<State> LoadState();
// The same, shared with every other look at the same text of the file and
// never copied: for looks that only read, many times a second under a burst.
Result<std::shared_ptr<const State>> LoadStateShared();

struct LoadedState {
  State state;
  std::string note;  // why the file was not used as it is; empty when fine
  std::string text;  // the file as read, when it was used as it is
};
Result<LoadedState> loadState();

// The only way to change the state: takes the state lock, reads (recovering a
// damaged file), runs `change` and, when it returns no error, writes the
// result and refreshes the backup copy. A change step's error is returned as
// it is and nothing of the change is written. `change` must never call
// UpdateState itself. Changes that come while another is being written wait
// and are then run together, each in its order and on its own (a failing one
// leaves no trace), with one read and one write for all. A change that fails
// (a look that changes nothing among them) returns as soon as it has run,
// without waiting for the write of the others; when no change altered the
// file's text, nothing is written. `where` names the caller for
// OnSlowStateLock.
Status UpdateState(const std::function<Status(State&)>& change,
                   std::source_location where = std::source_location::current());

// Told the recovery note when UpdateState found the file damaged and moved it
// aside. Empty unless the service sets it.
inline std::function<void(const std::string& note)> OnStateRecovered;
// Told how long the state lock was held and the caller's "file:line" when it
// was held for more than 2 seconds. Empty unless the service sets it.
inline std::function<void(std::chrono::nanoseconds held, const std::string& where)> OnSlowStateLock;

inline constexpr std::chrono::seconds kSlowStateLock{2};
inline constexpr std::chrono::minutes kBackupEvery{10};

// The alert lock (".alerts.lock"), independent of the state lock and not
// re-entrant. Released by the returned lock's Release or destruction.
Result<FileLock> LockAlerts();

// Makes the data folders and sets their owner (when root) and modes: the data
// folder 0711, public folders 0755 and their files 0644, every other folder
// 0700 and file 0600. Symbolic links are never followed or changed.
Status LockDataDir();

// Folders beside the data folder named like it plus ".moved-aside-...".
std::vector<std::string> MovedAside();

}  // namespace qvl::config
