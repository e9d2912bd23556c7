// What the service's tests share: a data root of the test's own with
// settings in place, and waiting for a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/freezer.h"
#include "base/testutil.h"
#include "config/config.h"
#include "paths/paths.h"

namespace qvl::service::testing {

using namespace std::chrono_literals;

struct Root {
  testutil::TempDir dir;
  Override<decltype(paths::Root)> root{paths::Root, [this] { return dir.Path(); }};
  Root() { EXPECT_TRUE(config::SaveConfig(config::Defaults())); }
  std::string Log() const { return testutil::ReadText(paths::LogFile()); }
};

// Waits until `done` or `limit` has passed.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The process is held: in the frozen group, or stopped (state T).
inline bool Stopped(pid_t pid) {
  if (platform::InFreezer(static_cast<uint32_t>(pid))) return true;
  const std::string stat = testutil::ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.substr(paren + 2, 1) == "T";
}

// The threads of this process now.
inline int Threads() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)(); it.increment(ec))
    ++n;
  return n;
}

// The memory mappings of this process now: a thread that ended without being
// joined keeps its stack (and the guard page below it) mapped for good.
inline int Mappings() {
  int n = 0;
  for (char c : testutil::ReadText("/proc/self/maps")) n += c == '\n';
  return n;
}

}  // namespace qvl::service::testing
