// What only package ui's own files and tests share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::ui::detail {

enum class stepState { pending, running, done, softFailure, failure };

struct stepRow {
  std::string name;
  stepState state = stepState::pending;
  std::string detail;
  std::chrono::nanoseconds took{};
};

// The step panel: the title, the bar with its count (or "done in %.1fs"),
// then one line per row.
std::string renderSteps(std::string_view title, const std::vector<stepRow>& rows, std::string_view frame,
                        std::chrono::nanoseconds ended, bool failed);

}  // namespace qvl::ui::detail
