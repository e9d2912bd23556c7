// The service log: an appending text log, one line per call, each beginning
// with the local date and time to the millisecond, moved aside to its name +
// ".1" once it has grown past its limit so that at most two files exist.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qvl::logx {

// The service log's limit: 5 MiB.
inline constexpr int64_t kMaxLog = 5 << 20;

class Logger {
 public:
  // A logger on `path` that moves the file aside past `max` bytes and, with
  // `echo`, also writes each line to standard output.
  Logger(std::string path, int64_t max, bool echo) : path_(std::move(path)), max_(max), echo_(echo) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends one line: "YYYY-MM-DD HH:MM:SS.mmm " + the formatted message +
  // a newline (added even when the message ends in one). Never fails where
  // the caller sees it: a log that can't be opened loses the line.
  template <class... A>
  void Printf(fmt::format_string<A...> format, A&&... args) {
    Print(fmt::format(format, std::forward<A>(args)...));
  }
  // The same for a message already formatted.
  void Print(std::string_view message);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int64_t max_;
  bool echo_;
  std::mutex mu_;
};

}  // namespace qvl::logx
