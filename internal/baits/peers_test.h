// Test helpers: running the real programs that read the decoys' formats.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"

namespace qvl::baits::testing {

// Runs a program with the given input; a start failure or a non-zero exit
// fails the test and gives empty output.
inline std::string RunPeer(std::vector<std::string> argv, std::string input = "",
                           std::optional<std::vector<std::string>> env = std::nullopt) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.input = std::move(input);
  cmd.env = std::move(env);
  cmd.timeout = std::chrono::seconds(60);
  auto out = RealRun(cmd);
  if (!out) {
    ADD_FAILURE() << cmd.argv[0] << ": " << out.error().Text();
    return "";
  }
  EXPECT_EQ(out->exit_code, 0) << cmd.argv[0] << " failed: " << out->err;
  return out->out;
}

// Writes each content to its own file in dir and answers the paths.
inline std::vector<std::string> WriteAll(const testutil::TempDir& dir, const std::string& stem,
                                         const std::vector<std::string>& contents) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < contents.size(); ++i) {
    paths.push_back(dir / (stem + "-" + std::to_string(i)));
    testutil::WriteText(paths.back(), contents[i]);
  }
  return paths;
}

// Opens every file read-only in one sqlite3 run, asks each its own queries,
// and answers per file and per query the output lines (columns separated by
// "|").
using QueryLines = std::vector<std::string>;
inline std::vector<std::vector<QueryLines>> SQLiteEach(const std::vector<std::string>& files,
                                                       const std::vector<std::vector<std::string>>& queries) {
  std::string script = ".mode list\n.separator |\n";
  size_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    script += ".open --readonly '" + files[i] + "'\n";
    for (const auto& q : queries[i]) script += "SELECT '#Q';\n" + q + ";\n";
    total += queries[i].size();
  }
  std::string out = RunPeer({"/usr/bin/sqlite3", "-batch"}, script);
  std::vector<QueryLines> blocks;
  for (const auto& line : Split(out, "\n")) {
    if (line == "#Q") {
      blocks.emplace_back();
    } else if (!blocks.empty() && !line.empty()) {
      blocks.back().push_back(line);
    }
  }
  EXPECT_EQ(blocks.size(), total) << out;
  blocks.resize(total);
  std::vector<std::vector<QueryLines>> result(files.size());
  size_t next = 0;
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t q = 0; q < queries[i].size(); ++q) result[i].push_back(std::move(blocks[next++]));
  return result;
}

// The same queries for every file.
inline std::vector<std::vector<QueryLines>> SQLite(const std::vector<std::string>& files,
                                                   const std::vector<std::string>& queries) {
  return SQLiteEach(files, std::vector<std::vector<std::string>>(files.size(), queries));
}

}  // namespace qvl::baits::testing
