/*
 * Checks Program against a table of command lines that covers its quoted, ".exe" and first-space
 * branches with their edge cases, such as blank text, an unclosed quote and an empty pair of
 * quotes. A failure prints the command concerned.
 */
#include "elevtrap/elevtrap.h"

#include <gtest/gtest.h>

namespace qvl::elevtrap {
namespace {

TEST(Program, HeadOfCommandLine) {
  const struct {
    const char* command;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   \t ", ""},
      {"\"C:\\Program Files\\x.exe\" /run", "C:\\Program Files\\x.exe"},
      {"\"C:\\no close quote.exe /run", "C:\\no close quote.exe /run"},
      {"  C:\\Tools\\evil.EXE --silent", "C:\\Tools\\evil.EXE"},
      {"C:\\Tools\\evil.exe", "C:\\Tools\\evil.exe"},
      {"C:\\a.exec\\b.exe go", "C:\\a.exec\\b.exe"},  // the first ".exe" ends no word: up to the first blank
      {"cmd /c start x", "cmd"},
      {"C:\\My Apps\\tool.exe -x", "C:\\My Apps\\tool.exe"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Program(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace qvl::elevtrap
