// What the command tests share: one run of the command line in this process
// with standard input given and standard output and error caught in files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/testutil.h"
#include "cli/cli.h"

namespace qvl::cli::cmdtest {

struct Ran {
  int code = -1;
  std::string out, err;
};

inline Ran Qvl(std::vector<std::string> args, const std::string& input = "") {
  testutil::TempDir d;
  const std::string i = d.Path() + "/in", o = d.Path() + "/out", e = d.Path() + "/err";
  testutil::WriteText(i, input);
  fflush(stdout);
  fflush(stderr);
  const int si = dup(0), so = dup(1), se = dup(2);
  const int fi = open(i.c_str(), O_RDONLY);
  const int fo = open(o.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600), fe = open(e.c_str(), O_CREAT | O_WRONLY, 0600);
  dup2(fi, 0);
  dup2(fo, 1);
  dup2(fe, 2);
  args.insert(args.begin(), "qvl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Ran r;
  r.code = Execute(static_cast<int>(argv.size()), argv.data());
  fflush(stdout);
  fflush(stderr);
  dup2(si, 0);
  dup2(so, 1);
  dup2(se, 2);
  for (int fd : {si, so, se, fi, fo, fe}) close(fd);
  r.out = testutil::ReadText(o);
  r.err = testutil::ReadText(e);
  return r;
}

inline bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace qvl::cli::cmdtest
