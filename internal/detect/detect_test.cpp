/*
 * Checks that String and Known agree on the nine kinds and on 0, 10 and -1 outside them.
 */
#include "detect/detect.h"

#include <gtest/gtest.h>

namespace qvl::detect {
namespace {

TEST(Op, WordsAndRange) {
  const std::pair<int, std::string_view> cases[] = {
      {1, "read"},     {2, "delete"}, {3, "swap"},   {4, "write"},   {5, "mine"},    {6, "password"},
      {7, "blind"},    {8, "inject"}, {9, "elevate"}, {0, "unknown"}, {10, "unknown"}, {-1, "unknown"},
  };
  for (const auto& [v, word] : cases) {
    // Op has a fixed underlying type, so casting 10 or -1 is well defined.
    const auto op = static_cast<Op>(v);
    EXPECT_EQ(String(op), word) << v;
    EXPECT_EQ(Known(op), word != "unknown") << v;
  }
}

}  // namespace
}  // namespace qvl::detect
