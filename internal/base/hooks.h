// Replaceable effects: the clock, sleeping, random numbers and running
// programs. Each is a package-level function value whose default is the real
// operation; a test swaps exactly one of them with Override for its length.
//
// Example:
//   auto out = Run(Command{.argv = {platform::Program("/usr/bin/codesign"), "-dv", path},
//                          .timeout = std::chrono::seconds(30)});
//   if (!out) return Fail(out.error());              // could not start it
//   if (!out->Success()) ...                          // ran, said no
//
//   // In a test: time stands still at noon, and sleeping costs nothing.
//   Override now(hooks::Now, [] { return noon; });
//   Override sleep(hooks::Sleep, [](std::chrono::nanoseconds) {});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl {

// A program to run: argv only, never through a shell.
struct Command {
  std::vector<std::string> argv;      // argv[0] is the program's absolute path
  std::string input;                  // written to its standard input, then closed
  std::chrono::milliseconds timeout{0};  // 0: no limit; on expiry the process group is killed
  std::optional<std::vector<std::string>> env;  // "NAME=value"; unset: this process's environment
  std::string dir;                    // working folder; empty: this process's
  size_t max_output = 64u << 20;      // each of stdout and stderr is cut past this
};

struct Output {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
  std::string out, err;
  bool Success() const { return exit_code == 0; }
};

Time RealNow();
void RealSleep(std::chrono::nanoseconds d);
void RealRandomBytes(std::span<uint8_t> out);
// Fails only when the program could not be started ("fork/exec <path>: <cause>").
Result<Output> RealRun(const Command& cmd);

namespace hooks {
inline std::function<Time()> Now = RealNow;
inline std::function<void(std::chrono::nanoseconds)> Sleep = RealSleep;
inline std::function<void(std::span<uint8_t>)> RandomBytes = RealRandomBytes;
inline std::function<Result<Output>(const Command&)> Run = RealRun;
}  // namespace hooks

// Sets a hook for the life of the guard and puts the old value back after.
template <class Hook>
class Override {
 public:
  template <class F>
  Override(Hook& hook, F&& value) : hook_(hook), saved_(std::move(hook)) {
    hook_ = std::forward<F>(value);
  }
  ~Override() { hook_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Hook& hook_;
  Hook saved_;
};
template <class Hook, class F>
Override(Hook&, F&&) -> Override<Hook>;

inline Time Now() { return hooks::Now(); }
inline void Sleep(std::chrono::nanoseconds d) { hooks::Sleep(d); }
void RandomBytes(std::span<uint8_t> out);
uint64_t RandomUint64();
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n);
inline Result<Output> Run(const Command& cmd) { return hooks::Run(cmd); }

}  // namespace qvl
