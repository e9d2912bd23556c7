/*
 * Runs Expand over a table of inputs, covering name matching, lone percent signs, empty names and
 * unknown references.
 */
#include "sysenv/sysenv.h"

#include <gtest/gtest.h>

namespace qvl::sysenv {
namespace {

TEST(Expand, Cases) {
  struct Case {
    std::string in;
    std::map<std::string, std::string> vars;
    std::string out;
    bool ok;
  } cases[] = {
      {"%HOME%/x", {{"home", "/h"}}, "/h/x", true},
      {"50%", {}, "50%", true},
      {"%NOPE%", {}, "", false},
      {"a%%b", {}, "", false},
      {"a%%b", {{"", "-"}}, "a-b", true},
      {"%A%%B%", {{"A", "%B%"}, {"B", "b"}}, "%B%b", true},  // values are not expanded again
      {"%A%x%", {{"A", "1"}}, "1x%", true},
      {"plain", {}, "plain", true},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> out = Expand(c.in, c.vars);
    EXPECT_EQ(out.has_value(), c.ok) << c.in;
    // A missing result reads as "" here, so failing cases list an empty `out`; the check of `ok`
    // tells them from an empty expansion.
    EXPECT_EQ(out.value_or(""), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qvl::sysenv
