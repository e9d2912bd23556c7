// The detection engine's input: one access to a decoy (or one report of a
// trap), as the background service builds it from a file event or from the
// password-prompt trap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::detect {

// The kind of an access. Only Read, Delete and Write (file events) and
// Password (the password-prompt trap) are produced on this system; the engine
// still accepts the others.
enum class Op : int {
  Read = 1,
  Delete = 2,
  Swap = 3,
  Write = 4,
  Mine = 5,
  Password = 6,
  Blind = 7,
  Inject = 8,
  Elevate = 9,
};

// "read", "delete", "swap", "write", "mine", "password", "blind", "inject",
// "elevate"; "unknown" for any other value.
std::string_view String(Op op);
// Op is one of the nine kinds.
bool Known(Op op);

// What the password-prompt trap saw.
struct Password {
  std::string What;                  // "window", "check" or "keychain"
  std::string Tool;                  // the tool that was run
  std::string Did;                   // what the program did, to follow "it "
  bool Sure = false;                 // the trap judged it a stealer
  std::vector<std::string> Reasons;  // the trap's sentences
  std::string Window;                // a password window the same start chain showed shortly before
  std::string Agent;                 // the coding agent behind the command
};

// A wallet address swapped on the clipboard.
struct Swap {
  std::string Coin;
  std::string Bait;         // the bait address the system put on the clipboard
  std::string Replacement;  // what the program put in its place; empty when it only wiped it
  std::string How;          // how the program was identified
  int64_t LatencyMS = 0;
  bool Keyed = false;  // the bait address is a real one whose key the system holds
};

// A miner that talked to the fake mining pool.
struct Mine {
  std::string Pool;
  bool PoolSure = false;  // the miner named the pool itself
  int64_t Port = 0;
  bool TLS = false;
  std::string Method;
  std::string Wallet;
  std::string Pass;
  std::string Agent;
  std::vector<std::string> Algo;
};

// A change to a chat client's startup file.
struct Inject {
  std::string Client;  // empty means Discord
  bool Code = false;   // it wrote code of its own
  std::vector<std::string> Loads;
  std::vector<std::string> Links;
  bool Restored = false;
  std::string Evidence;
  std::string Problem;
  std::string Hidden;  // how it hid what it wrote; non-empty means it hid it
};

// A write to a run-as-administrator shortcut point.
struct Elevate {
  std::string Point;  // "mock-folder" is the look-alike system folder
  std::string Where;
  std::string Value;
  std::string Data;
  std::string Why;
  std::string Writer;
  bool Removed = false;
  bool Refused = false;
  bool Warn = false;
  std::string Program;
};

// A change to the system's own malware-protection settings.
struct Blind {
  std::string Kind;  // "abe", "exclusion", "protection", "browser-file" or another word
  std::string Key;   // what repeated reports of one change share
  std::string Target;
  std::string What;  // what the program did, to follow a program name
  std::string Setting;
  bool Blocked = false;
  bool Strong = false;
  std::string How;
  // Puts the setting back: a detail text and an error. May be empty.
  std::function<std::pair<std::string, Status>()> Undo;
};

// One access. The detail records are shared, never changed after the access
// is built, and present only for their own kind.
struct Access {
  qvl::Time Time;
  detect::Op Op = detect::Op::Read;
  std::string Path;   // the decoy file's watched path
  std::string Alias;  // the event's second path: a link's new name, a rename's target, ...
  // The decoy was reached through a second name (a hard link), or this is the
  // making of one. A rename's target or a swap's partner in Alias is not.
  bool SecondName = false;
  // The making of a second name (a hard link) for the decoy, which arrives
  // as a read: it is judged as one, but it is no read of what the file holds.
  bool Link = false;
  uint32_t PID = 0;   // the process held responsible
  int64_t CreateTime = 0;  // its start time, microseconds since 1970; 0 unknown
  std::string Image;
  std::string User;
  std::string UserID;             // decimal
  std::vector<uint32_t> Helpers;  // processes that acted for it
  std::string Shadow;             // empty on this system
  bool Created = false;           // false on this system
  bool Exited = false;            // false on this system
  std::shared_ptr<const detect::Password> Password;
  std::shared_ptr<const detect::Swap> Swap;
  std::shared_ptr<const detect::Mine> Mine;
  std::shared_ptr<const detect::Blind> Blind;
  std::shared_ptr<const detect::Inject> Inject;
  std::shared_ptr<const detect::Elevate> Elevate;
  // When the event's line was read and when the access was queued for the
  // engine: the first stages of a catch's timing (zero when unknown).
  qvl::Time Got;
  qvl::Time Queued;
  // The open itself, handed on by the decoy gate that holds its program:
  // only the decision of this access lets that hold go.
  bool Gate = false;
};

}  // namespace qvl::detect
