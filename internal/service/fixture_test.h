// What the service's tests share: a data root of the test's own with
// settings in place, and waiting for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace qvl::service::testing
