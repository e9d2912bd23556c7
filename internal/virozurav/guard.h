// Pieces of the DNS switch that the shield's own tests reach: the guard's
// protocol loop, the collector of its error output and the time limits of
// the service's side.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qvl::virozurav::detail {

// The last non-empty line written to it, each complete line also passed to
// the log; an unfinished line longer than 4096 bytes is dropped.
class lastLine {
 public:
  size_t Write(std::string_view bytes);
  std::string String();

 private:
  std::mutex mu_;
  std::string buf_, last_;
};

// The service side's limits; tests shorten them.
struct GuardTimes {
  std::chrono::milliseconds start{8000}, silent{6000}, grace{2000}, killWait{2000};
};
inline GuardTimes guardTimes;

// The guard's protocol over the scutil session (`scIn` written, `scOut`
// read) and its own standard input and output. A reason, or an error.
struct GuardIO {
  int scIn = -1, scOut = -1, in = -1, out = -1;
};
Result<std::string> guardLoop(const GuardIO& io, const std::function<Status()>& probe,
                              const std::function<bool()>& listed, std::chrono::milliseconds interval, int maxFails);

bool keyHeld();
void flushCache();

}  // namespace qvl::virozurav::detail
