/*
 * Turns events into the JSON text that is printed. Small free functions convert times, open flags,
 * file paths and process facts; Lines::Make combines their results with a caller's event body into
 * one object and ends it with a newline. The numbering counters are the only state, and each call
 * to Make advances them, so a line that is made and then discarded leaves a gap. No lock guards
 * them: calls on one Lines object must not overlap.
 */
#include "lines.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

namespace qvl::eslogger {

bool KnownEvent(std::string_view name) {
  return std::find(std::begin(kEventNames), std::end(kEventNames), name) != std::end(kEventNames);
}

namespace {

// Gives UTC without fraction or zone; the two stamp functions append those.
std::string Civil(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string StampNanos(const timespec& ts) { return fmt::format("{}.{:09}Z", Civil(ts.tv_sec), ts.tv_nsec); }

std::string StampMicros(int64_t micros) {
  int64_t sec = micros / 1000000, frac = micros % 1000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1, sec 0
  // and frac -1 become sec -1 and frac 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) frac += 1000000, --sec;
  return fmt::format("{}.{:06}Z", Civil(sec), frac);
}

// O_RDWR | O_APPEND gives 2 + 1 = 3, then 0xB with the append bit; flags not tested here are
// dropped.
uint32_t FFlag(int linux_flags) {
  uint32_t f = static_cast<uint32_t>(linux_flags & O_ACCMODE) + 1;  // 0,1,2 become 1,2,3
  if (linux_flags & O_NONBLOCK) f |= 0x4;
  if (linux_flags & O_APPEND) f |= 0x8;
  return f;
}

nlohmann::json FileObject(std::string_view path) {
  return {{"path", std::string(path)}, {"path_truncated", false}};
}

nlohmann::json ProcessObject(const ProcFacts& p) {
  nlohmann::json o;
  const uint32_t euid = p.ids_known ? p.euid : kNoUser, ruid = p.ids_known ? p.ruid : kNoUser;
  o["audit_token"] = {{"pid", p.pid}, {"euid", euid}, {"ruid", ruid}, {"auid", p.auid}, {"asid", p.sid}};
  o["ppid"] = p.ppid;
  // ProcFacts holds a single parent ID, so both keys carry it.
  o["original_ppid"] = p.ppid;
  o["group_id"] = p.pgid;
  o["session_id"] = p.sid;
  o["executable"] = FileObject(p.exe);
  // An unknown start is left out: any time printed would be taken as real.
  if (p.start_micros) o["start_time"] = StampMicros(p.start_micros);
  o["tty"] = p.tty.empty() ? nlohmann::json(nullptr) : FileObject(p.tty);
  // Signing facts not known in time are left out rather than guessed.
  if (p.sign_known) {
    o["signing_id"] = p.sign.signing_id;
    o["team_id"] = p.sign.team_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.sign.team_id);
    o["codesigning_flags"] = p.sign.flags;
    o["is_platform_binary"] = p.sign.platform;
  }
  o["is_es_client"] = false;
  return o;
}

std::string Lines::Make(EventType type, std::string_view name, const ProcFacts& proc, nlohmann::json body,
                        const timespec& when, uint64_t mono) {
  const auto t = static_cast<size_t>(type);
  nlohmann::json line;
  line["schema_version"] = 1;
  line["version"] = 7;
  line["event_type"] = static_cast<int>(type);
  line["action_type"] = 1;  // a notification, not an authorisation
  // Each type counts from 0 on its own; a type number beyond the array prints 0 rather than
  // writing past its end.
  line["seq_num"] = t < std::size(per_type_) ? per_type_[t]++ : 0;
  line["global_seq_num"] = global_++;
  line["mach_time"] = mono;
  line["time"] = StampNanos(when);
  line["thread"] = {{"thread_id", proc.pid}};
  line["process"] = ProcessObject(proc);
  line["event"] = nlohmann::json::object({{std::string(name), std::move(body)}});
  // File names need not be valid text here; the other system's names always
  // are, so invalid bytes become U+FFFD rather than failing the line.
  std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
  return out;
}

std::string Lines::Lost(const timespec& from, const timespec& to, std::string_view why) {
  nlohmann::json line;
  // Keys are dumped in sorted order and without spaces, which is what puts kLostPrefix first. A
  // new key sorting before "events_lost" would break that.
  line["events_lost"] = {{"from", StampNanos(from)}, {"to", StampNanos(to)}, {"reason", std::string(why)}};
  line["time"] = StampNanos(to);
  std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
  return out;
}

}  // namespace qvl::eslogger
