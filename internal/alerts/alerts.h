// Alerts: the record of one catch, warning or notice about the system's own
// state, its store (one JSON file per alert in the alerts folder), the words
// that describe an alert's program to the person, and what an alert still asks
// of the person (answers, the recovery checklist and the next commands).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"
#include "classify/classifier.h"
#include "config/config.h"
#include "config/state.h"
#include "origin/origin.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"

namespace qvl::alerts {

// ---- Records -------------------------------------------------------------

// The status words of an alert. Readers treat any other text as neither open
// nor noted.
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kNoted = "noted";
inline constexpr std::string_view kResolved = "resolved";

// One decoy access. Two hits are the same hit when their paths are equal
// without regard to case and their access words are equal.
struct BaitHit {
  std::string ID;      // "id": the planted decoy's ID
  std::string Name;    // "name": its display name
  std::string Path;    // "path": the file touched
  std::string Access;  // "access": "read", "write", "delete", ...
  qvl::Time Time;      // "time"

  bool SameHit(const BaitHit& o) const;
};

// One response taken. Results are equal when action, flag, detail and the
// instant all are.
struct ActionResult {
  config::Action Action;  // "action"
  bool OK = false;        // "ok"
  std::string Detail;     // "detail"
  qvl::Time Time;         // "time"

  friend bool operator==(const ActionResult&, const ActionResult&) = default;
};

// A request to shut down an address the stealer used; found and replaced by
// its Value.
struct Takedown {
  std::string Kind;   // "kind": the kind of address
  std::string Value;  // "value": the address
  std::string State;  // "state": the takedown code's outcome word
  std::string Words;  // "words": the outcome for the person
  qvl::Time Time;     // "time"
  qvl::Time RetryAt;  // "retryAt": when a rate-limited request may be tried again
  // Members the takedown code stores beyond these, as a compact JSON object,
  // written back unchanged.
  std::string Other;

  // The address is gone ("deleted" or "already-gone").
  bool Done() const;
};

// Crypto-miner facts. Nothing on this platform fills them.
struct Mine {
  std::string Pool;    // "pool"
  std::string Wallet;  // "wallet"
  std::string Agent;   // "agent"

  // "Wallet it mines for: ..." and "Miner: ..." for what is known.
  std::vector<std::string> Lines() const;
};

// A code module the process loaded. Nothing on this platform fills it.
struct Module {
  std::string Path;              // "path"
  std::string Skip;              // "skip": why it wasn't examined
  std::string SHA256;            // "sha256"
  provenance::Result Signature;  // "signature"
};

// Code that a script or module host ran. Nothing on this platform fills it.
struct Hosted {
  std::string Kind;  // "kind": "script", "dll", "com", "cpl", "url", "file" or "code"
  std::string Path;
  std::string Entry;
  std::string Via;
  std::string Code;
  std::string CLSID;
  bool Remote = false;
  bool Missing = false;
  std::string Bait;  // the decoy ID when the file is a decoy
  std::string Skip;
  std::string LinkedBefore;
  bool Unchecked = false;
  std::string SHA256;
  std::optional<provenance::Result> Signature;
  std::optional<origin::Origin> Origin;
  // Held in memory only, never stored.
  std::string Dir;
  std::string SID;

  // The record names a file that was examined.
  bool File() const;
};

// The program of an alert.
struct Process {
  uint32_t PID = 0;                         // "pid"
  std::string Image;                        // "image": full path of the executable
  std::string CommandLine;                  // "commandLine"
  std::string Dir;                          // "dir": left empty on this platform
  std::string User;                         // "user": the account, as the event gave it
  std::string SHA256;                       // "sha256"
  provenance::Result Signature;             // "signature"
  bool TooBig = false;                      // "tooBig"
  std::vector<procinfo::Parent> Parents;    // "parents": nearest first
  std::vector<procinfo::Conn> Connections;  // "connections"
  std::vector<uint32_t> TreePIDs;           // "treePids"
  bool Exited = false;                      // "exited"
  std::optional<origin::Origin> Origin;     // "origin"
  std::optional<alerts::Hosted> Hosted;     // "hosted"
  std::vector<Module> Modules;              // "modules"
  int ModulesMore = 0;                      // "modulesMore"
  bool ModulesIncomplete = false;           // "modulesIncomplete"
};

// One chat-client startup file the startup-file repair looked at (kept in
// the autopsy's "clients" list).
struct ClientFix {
  std::string Client;              // "client"
  std::string Path;                // "path"
  std::string Found;               // "found": "stock", "empty", "mod", "loader" or "injected"
  std::string Mod;                 // "mod"
  std::vector<std::string> Loads;  // "loads"
  std::vector<std::string> Links;  // "links"
  qvl::Time Changed;               // "changed"
  bool Restored = false;           // "restored"
  std::string Problem;             // "problem"
  std::string Evidence;            // "evidence"
  std::string SHA256;              // "sha256"
  qvl::Time Time;                  // "time"
};

// The autopsy's findings. Only the members the alert store and its answers
// read are held as fields; everything else the autopsy stores is kept in
// Other and written back unchanged, in the autopsy's own key order.
struct Autopsy {
  qvl::Time Finished;              // "finished": zero while the autopsy runs
  std::vector<std::string> Steps;  // "steps": what the person should do now
  std::string Answer;              // "answer": "read" when real data was read
  std::string Evidence;            // "evidence": the evidence folder, empty when none
  bool MemoryImage = false;        // "memoryImage": a memory image was saved
  // Every other member, as a compact JSON object ("" when none).
  std::string Other;
};

struct Alert {
  std::string ID;                           // "id"
  qvl::Time Time;                           // "time"
  std::string Kind;                         // "kind"
  config::Tier Tier;                        // "tier"
  std::string Title;                        // "title"
  std::string Summary;                      // "summary"
  bool Learning = false;                    // "learning"
  bool Test = false;                        // "test"
  std::vector<BaitHit> Baits;               // "baits"
  std::optional<alerts::Process> Process;   // "process": absent for alerts about the system
  classify::Verdict Verdict;                // "verdict"
  std::vector<ActionResult> Actions;        // "actions"
  int64_t LatencyMS = 0;                    // "latencyMs"
  int64_t DeliveryMS = 0;                   // "deliveryMs"
  bool Instant = false;                     // "instant"
  std::string Status;                       // "status"
  std::string Note;                         // "note"
  std::optional<alerts::Autopsy> Autopsy;   // "autopsy"
  std::optional<alerts::Mine> Mine;         // "mine"
  qvl::Time Undone;                         // "undone"
  std::vector<std::string> Ticks;           // "ticks": step keys, in the order ticked
  std::vector<alerts::Takedown> Takedowns;  // "takedowns"

  // Appends a result: OK when `err` is null; the detail then gets a blank
  // and the error's text. Stamped with the clock's now.
  void AddAction(std::string_view action, const Error* err, std::string_view detail);
  // Some result has this action and succeeded.
  bool Did(std::string_view action) const;
  bool Ticked(std::string_view key) const;
  // Removes every entry of the key and, when `on`, appends it.
  void SetTick(std::string_view key, bool on);
  // The takedown of that address, or null.
  const alerts::Takedown* TakedownOf(std::string_view value) const;
  // Replaces the first takedown of the same address, or appends.
  void SetTakedown(const alerts::Takedown& t);

  // The program's display name: "QVL" without a program, the executable's
  // file name, else "System (kernel / network share)" for process 4 and
  // "unknown process".
  std::string ExeName() const;
};

// The stored form (two-blank indent, no final newline) and decoding over a
// record.
std::string MarshalAlert(const Alert& a);
Status UnmarshalAlert(std::string_view text, Alert& a);

// ---- The store -----------------------------------------------------------

// Alert files larger than this are not read.
inline constexpr size_t kMaxAlertFile = 16u << 20;

// The cause of a refused ID.
inline const Error ErrBadID = Error::Sentinel("not an alert ID", ErrKind::Refusal);

// The alert ID for `t`: "YYYYMMDD-HHMMSS-xxxx" in t's own zone, the last part
// from 2 random bytes.
std::string NewID(const Time& t);
// The part after the last dash (an ID with no dash after its first character
// is its own short ID).
std::string ShortID(std::string_view id);

// Writes the alert's file: "<ID>.json.tmp" (0644) renamed over "<ID>.json".
// An ID that can't name a file inside the alerts folder is refused.
Status Save(const Alert& a);
// The service's save: under the alerts lock when it is free within its wait
// (else without it), merged with the stored copy when that one reads.
Status SaveFromService(const Alert& a);
// The incoming record with what only the command line changes taken from
// the stored one; `stored` may be null.
Alert Merge(const Alert* stored, const Alert& incoming);
// Reads, changes and writes one alert under the alerts lock. `id` is looked
// up as by Load.
Result<Alert> Update(std::string_view id, const std::function<void(Alert&)>& change);
// The alert of the full ID, or of the only ID that begins or ends with `id`.
Result<Alert> Load(std::string_view id);
// Alerts newest first; n of 0 or less means all. Files that fail to read or
// decode are skipped.
Result<std::vector<Alert>> List(int n);
// The names of the alert files without ".json", newest first.
Result<std::vector<std::string>> IDs();

// ---- Wording ---------------------------------------------------------------

// One program in the chain that started the alert's program.
struct ChainStep {
  std::string Name;    // "name"
  uint32_t PID = 0;    // "pid"
  bool Ended = false;  // "ended"

  friend bool operator==(const ChainStep&, const ChainStep&) = default;
};

// A reason to think a security company's program is involved.
struct SecurityNote {
  std::string Of;      // "of": "program", "payload" or "parent"
  std::string Noun;    // "noun": for "payload": "dll", "script" or "file"
  std::string Name;    // "name": for "parent": its file name
  std::string Signer;  // "signer"
  std::string Vendor;  // "vendor"

  friend bool operator==(const SecurityNote&, const SecurityNote&) = default;
};

// Text taken from outside made safe to show: invalid UTF-8 runs become
// U+FFFD, and hidden characters (controls, format characters, blank fillers)
// are written as "‹U+XXXX›".
std::string Visible(std::string_view text);
// A character that Visible marks; with `blanks`, also every Unicode blank but
// the plain space (U+00A0, U+2000 to U+200A, ...).
bool HiddenRune(char32_t r, bool blanks);
// The browser's common name for an executable path or name, else the file
// name as found.
std::string BrowserName(std::string_view path);
// "signed by ...", "its signature doesn't check out" or "not signed"; empty
// without a result.
std::string SignatureWord(const provenance::Result* sig);
// The start chain, farthest parent first, ending with `name`.
std::vector<ChainStep> StartSteps(const Process* p, std::string_view name);
// The same as one line joined by " → ".
std::string StartChain(const Process* p, std::string_view name);
std::vector<SecurityNote> SecurityNotes(const Process* p);
std::vector<std::string> SecurityLines(const Process* p);

// ---- Answers, checklists and next steps ---------------------------------------

// The answer words, in the order they are offered.
inline constexpr std::string_view kAnswerKill = "kill";
inline constexpr std::string_view kAnswerResume = "resume";
inline constexpr std::string_view kAnswerTrust = "trust";
inline constexpr std::string_view kAnswerRelease = "release";

// What an open alert still offers the person.
std::vector<std::string> Answers(const Alert& a, const config::State& st);
// The alert's program is cut off from the internet.
bool CutOff(const Alert& a, const config::State& st);

struct Counts {
  int Open = 0;        // open alerts
  int Answerable = 0;  // open alerts that still offer answers
  int CutOff = 0;      // open alerts whose program is cut off
};
Counts CountsOf(const std::vector<Alert>& list, const config::State* st);
// The first alert of the list that isn't "noted".
std::optional<Alert> Latest(const std::vector<Alert>& list);

// The alert counts of the public status.
struct Tally {
  int Alerts = 0;  // alert files
  Counts Open;     // over the newest 500 alerts
  std::optional<Alert> Latest;
};
// The newest alerts this many are counted.
inline constexpr int kSummaryWindow = 500;
Tally Summary(const config::State* st);

struct TodoList {
  std::vector<std::string> Steps;
  bool Urgent = false;
};
// The person's to-do list: the finished autopsy's steps, else the checklist
// for a critical catch. A step shows as done when the alert's Ticked holds
// its StepKey.
TodoList Todo(const Alert& a);
// The fixed recovery steps for the alert's kind, then the look-up line.
std::vector<std::string> Checklist(const Alert& a);
// 12 hexadecimal digits of the SHA-256 of the trimmed text.
std::string StepKey(std::string_view text);

struct NextStep {
  std::string Command;
  std::string Why;

  friend bool operator==(const NextStep&, const NextStep&) = default;
};
std::vector<NextStep> NextSteps(const Alert& a);

// Program names read back from the texts the detection engine writes into an
// alert when it freezes a program that put its code into a browser.
std::vector<std::string> InjectorNames(const Alert& a);
std::vector<std::string> InjectorStarters(const Alert& a);
std::vector<std::string> OtherAccess(const Alert& a);

}  // namespace qvl::alerts
