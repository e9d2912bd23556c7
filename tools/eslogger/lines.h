// The output of the eslogger stand-in: one compact JSON object per event, in
// the shape the macOS logger prints (keys sorted, a "process" object for the
// acting process, an "event" object with one member named after the event).
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvl::eslogger {

// The notification event numbers the logger prints in "event_type".
enum class EventType : int {
  Exec = 9,
  Open = 10,
  Exchangedata = 14,
  Link = 19,
  Rename = 25,
  Unlink = 32,
};

// The events this stand-in knows by name. `clone` and `copyfile` are accepted
// but never reported: Linux has no separate event for them, and the reading
// of the source shows up as an "open".
inline constexpr std::string_view kEventNames[] = {"clone",  "copyfile", "exchangedata", "exec",
                                                   "link",   "open",     "rename",       "unlink"};
bool KnownEvent(std::string_view name);

// Code-signing facts of a program, as the kernel of the other system reports
// them for a running process.
struct Signing {
  bool platform = false;
  uint32_t flags = 0;  // code-signing flags (valid 0x1, ad hoc 0x2, ...)
  std::string signing_id;
  std::string team_id;  // empty: printed as null
};

inline constexpr uint32_t kCSValid = 0x1;
inline constexpr uint32_t kCSAdhoc = 0x2;
inline constexpr uint32_t kCSRuntime = 0x10000;
inline constexpr uint32_t kCSPlatformBinary = 0x4000000;
inline constexpr uint32_t kCSSigned = 0x20000000;

// What the output says about one process.
struct ProcFacts {
  uint32_t pid = 0, ppid = 0, ruid = 0, euid = 0;
  // The user IDs could not be read for this event (the process was gone and
  // its last known IDs may predate a change): printed as all ones, which
  // names no account, rather than guessed.
  bool ids_known = true;
  uint32_t pgid = 0, sid = 0;
  uint32_t auid = 0xFFFFFFFFu;  // login user ID; unset is all ones
  int64_t start_micros = 0;     // microseconds since 1970; 0 unknown
  std::string exe;              // executable path; empty unknown
  std::string tty;              // controlling terminal's path; empty none
  Signing sign;
  bool sign_known = true;  // false: the signing keys are left out of the line
};

// The user ID printed when the real one is unknown.
inline constexpr uint32_t kNoUser = 0xFFFFFFFFu;

// "2024-05-01T10:11:12.123456789Z" (nanoseconds) and
// "2024-05-01T10:11:12.123456Z" (microseconds), always in UTC.
std::string StampNanos(const timespec& ts);
std::string StampMicros(int64_t micros);

// The open-file flags of the other system from Linux file status flags: the
// access mode plus one (read 0x1, write 0x2), non-blocking 0x4, append 0x8.
uint32_t FFlag(int linux_flags);

// {"path": ..., "path_truncated": false}
nlohmann::json FileObject(std::string_view path);
nlohmann::json ProcessObject(const ProcFacts& p);

inline constexpr std::string_view kLostPrefix = "{\"events_lost\":";

// Turns events into lines: numbers them and stamps them.
class Lines {
 public:
  // One line (with its newline) for an event of `type` whose member "name"
  // holds `body`, done by `proc` at `when` (CLOCK_REALTIME) / `mono`
  // (CLOCK_MONOTONIC, nanoseconds).
  std::string Make(EventType type, std::string_view name, const ProcFacts& proc, nlohmann::json body,
                   const timespec& when, uint64_t mono);
  // The line that tells the reader events were lost between `from` and
  // `to` (the kernel's queue overflowed): an object of its own kind that
  // begins with kLostPrefix, so it is told apart without parsing.
  static std::string Lost(const timespec& from, const timespec& to, std::string_view why);

 private:
  uint64_t global_ = 0;
  uint64_t per_type_[64] = {};
};

}  // namespace qvl::eslogger
