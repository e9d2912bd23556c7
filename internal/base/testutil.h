// Small helpers for tests: a temporary folder removed afterwards, and files.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/hooks.h"
#include "base/timeval.h"

namespace qvl::testutil {

class TempDir {
 public:
  TempDir() : TempDir(DefaultBase()) {}
  // A new folder (mode 0700) in `base`.
  explicit TempDir(const std::string& base) {
    std::string tmpl = base + "/qvl-test-XXXXXX";
    char* p = mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; open them up before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static std::string DefaultBase() {
    const char* base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
  }
  std::string path_;
};

// A copy of a program of the build that any account may run, removed
// afterwards. A test that runs a program as another account runs this copy:
// the build may sit under a folder only root may enter (a clone in /root or
// in a `mktemp -d` folder), where the account's exec fails with exit 127.
// The copy is made in a folder of its own under /tmp, so that no folder the
// test didn't make changes mode. The copy keeps the program's name unless
// given another; Path() is "" when the copy failed.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program, const std::string& name = "") : dir_("/tmp") {
    if (dir_.Path().empty() || chmod(dir_.Path().c_str(), 0755) != 0) return;
    const std::string copy = dir_ / (name.empty() ? std::filesystem::path(program).filename().string() : name);
    std::error_code ec;
    if (!std::filesystem::copy_file(program, copy, ec) || chmod(copy.c_str(), 0755) != 0) return;
    path_ = copy;
  }
  const std::string& Path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The file's content, or "" when it can't be read.
inline std::string ReadText(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string();
}

// A clock that only moves when told to, or when someone sleeps.
struct FakeClock {
  Time now;
  int sleeps = 0;
  Override<decltype(hooks::Now)> n{hooks::Now, [this] { return now; }};
  Override<decltype(hooks::Sleep)> s{hooks::Sleep, [this](std::chrono::nanoseconds d) {
                                       ++sleeps;
                                       now = now.Add(d);
                                     }};
  explicit FakeClock(Time t) : now(t) {}
};

// The effective user ID of one thread of this process, from /proc; -1 when
// the thread is gone.
inline int TaskEuid(long tid) {
  auto status = ReadFile("/proc/self/task/" + std::to_string(tid) + "/status");
  if (!status) return -1;
  const auto i = status->find("\nUid:");
  unsigned r = 0, e = 0;
  if (i == std::string::npos || sscanf(status->c_str() + i + 5, "%u %u", &r, &e) != 2) return -1;
  return static_cast<int>(e);
}

}  // namespace qvl::testutil
