// Looks at files the system has every reason to distrust: the program that
// just opened a decoy, files it names, files on shares that may never answer.
// Each look runs on a task of its own, admitted by a pool of at most 32 looks
// under way per process, and the caller waits no longer than its own time
// limit: a look that is refused or too slow gives a reason instead of a value.
// A look left behind by its caller keeps its pool place until it ends; looks
// that can (the fingerprint) notice that their caller has gone and stop at the
// file's next answer, so a slow file only costs a place while it is silent.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sys/types.h>

#include <fmt/core.h>

#include "base/timeval.h"
#include "provenance/provenance.h"

namespace qvl::safefile {

// How many looks may be under way at once in one process.
inline constexpr int32_t kMaxLooks = 32;

// The reasons a look gives instead of a value.
inline constexpr std::string_view kBusy = "QVL had too many other files to look at just then";
inline constexpr std::string_view kSlow = "reading it took too long";
inline constexpr std::string_view kCantOpen = "QVL couldn't open it";
inline constexpr std::string_view kNotPlain = "not a plain file";
inline constexpr std::string_view kTooBig = "too big to fingerprint";

// The reason code of a signature left unchecked because of the file's kind.
inline constexpr std::string_view kUnsupported = "unsupported";

// What the command line allows a fingerprint: 4 s and files up to 512 MiB.
inline constexpr std::chrono::seconds kFingerprintTime{4};
inline constexpr int64_t kFingerprintMax = int64_t{512} << 20;

// The look log: a format text and its values.
using LogFunc = std::function<void(fmt::string_view format, fmt::format_args args)>;

// Makes `log` the look log (an empty function: no log). Safe to call while
// looks run.
void SetLog(LogFunc log);

// The number of looks admitted and not yet ended, stuck ones included.
int32_t Underway();

// How a look reads from a file it opened: the system's read by default. A
// look takes the hook's value when it starts, so changing it affects only
// later looks. Tests stand a slow or silent file system in with it.
ssize_t RealRead(int fd, std::span<char> buf);
inline std::function<ssize_t(int fd, std::span<char> buf)> ReadHook = RealRead;

// Runs `proc` on a task of its own when fewer than 32 looks are under way
// and answers true; otherwise answers false and `proc` never runs. An
// exception escaping `proc` is caught and logged as "PANIC in a file look: ".
// `proc` and what it holds are destroyed before its pool place is given back.
bool Go(std::move_only_function<void()> proc);

// Asks every look to stop (a look that takes a stop token sees it stopped, as
// when its caller gives up), waits at most `budget` for them to end and
// joins those that did. Answers how many are still stuck on a file that
// doesn't answer: they keep their places and are joined once they end.
size_t Stop(std::chrono::nanoseconds budget);

// What a bounded look gives: the value when it came in time, else the type's
// zero value and why not.
template <class T>
struct Looked {
  T value{};
  std::string why;  // empty when the value came in time
  friend bool operator==(const Looked&, const Looked&) = default;
};

namespace detail {

// Go for a procedure that watches the stop token of its task.
bool GoStoppable(std::move_only_function<void(std::stop_token)> proc);

// The one-value channel between a caller and its look. Both hold it, so a
// value that comes after the caller has gone is simply dropped with it.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
};

template <class F>
using LookResult = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                               std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>::type;

// Time limits past a century are a century, so the deadline can't overflow.
inline std::chrono::nanoseconds Clamp(std::chrono::nanoseconds limit) {
  return std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
}

}  // namespace detail

// Runs `look` as a bounded look and waits at most `limit` for its value.
// Answers the value when it came in time, else a default value and kBusy or
// kSlow. `look` may take a std::stop_token, which is stopped once the caller
// has given up or the looks are stopped. `look` may outlive this call: it
// must own (capture by value) everything it uses.
template <class F, class T = detail::LookResult<F>>
Looked<T> BoundedWhy(std::chrono::nanoseconds limit, F look) {
  auto slot = std::make_shared<detail::Slot<T>>();
  std::stop_source stop;
  const bool admitted = detail::GoStoppable([slot, stop, look = std::move(look)](std::stop_token owner) mutable {
    // Stopping the looks stops this one as its caller giving up would.
    std::stop_callback relay(owner, [stop]() mutable { stop.request_stop(); });
    T value = [&] {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) return look(stop.get_token());
      else return look();
    }();
    {
      std::lock_guard g(slot->mu);
      slot->value.emplace(std::move(value));
    }
    slot->cv.notify_one();
  });
  if (!admitted) return {T{}, std::string(kBusy)};
  std::unique_lock lock(slot->mu);
  if (slot->cv.wait_for(lock, detail::Clamp(limit), [&] { return slot->value.has_value(); }))
    return {std::move(*slot->value), std::string()};
  stop.request_stop();
  return {T{}, std::string(kSlow)};
}

// The same, answering the value only when it came in time.
template <class F, class T = detail::LookResult<F>>
std::optional<T> Bounded(std::chrono::nanoseconds limit, F look) {
  auto [value, why] = BoundedWhy(limit, std::move(look));
  if (!why.empty()) return std::nullopt;
  return std::move(value);
}

// The SHA-256 of an ordinary file no larger than `largest` bytes, as 64
// lower-case hexadecimal digits, or why not; exactly one of the two is
// non-empty. Links are followed; device folders, folders, pipes and devices
// are "not a plain file".
Looked<std::string> Fingerprint(const std::string& path, std::chrono::nanoseconds limit, int64_t largest);

// The signature verdict of the file or bundle at `path`, checked within
// `limit`. A check that is refused or too slow gives an unknown verdict whose
// Error reads "not checked: " and the reason. Anything but an ordinary file or
// a folder (pipes, devices, the device folders) is not handed to the
// code-signing tool: an unknown verdict "not checked: not a plain file" with
// the reason code "unsupported".
provenance::Result Signature(const std::string& path, std::chrono::nanoseconds limit);

// The short reason code of a reason: "busy", "slow", or "" for any other.
std::string Unchecked(std::string_view why);

// The identity of one version of a file.
struct Stamp {
  std::string ID;
  int64_t Size = 0;
  int64_t Changed = 0;
  int64_t USN = 0;

  // "" when ID is empty, else "ID|Size|Changed|USN".
  std::string Ident() const;
  // Ident when USN is not 0, else "".
  std::string Key() const;
};

// What a full look should do.
struct Options {
  int64_t MaxHash = 0;  // the largest file to hash
  Time Deadline;
  std::function<std::string(const std::string& path)> Bait;  // the decoy ID of a path, "" when none
  bool NoHash = false;
  bool NoSignature = false;
  bool ZoneOnly = false;
};

// What a full look found.
struct Facts {
  std::string ID;
  int64_t Size = 0;
  int64_t Changed = 0;
  int64_t USN = 0;
  std::string Bait;  // decoy ID
  std::string SHA256;
  std::optional<provenance::Result> Signature;
  std::string Skip;  // why the file wasn't examined
  bool Missing = false;
  std::string Zone;  // bytes

  safefile::Stamp Stamp() const { return {ID, Size, Changed, USN}; }
};

// The full look. This system examines nothing through it: the facts say only
// Skip = "QVL couldn't open it", and the detection engine treats them as a
// file it couldn't examine.
Facts Look(const std::string& path, const Options& options);

// Whether a path of another platform's form names a network place.
bool Remote(std::string_view path);
// The words for a path of another platform's form that wasn't looked at.
std::string NotLocalWord(std::string_view path);

}  // namespace qvl::safefile
