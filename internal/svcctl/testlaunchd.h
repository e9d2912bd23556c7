// For tests: a launchd of the test's own (the launchctl stand-in keeping its
// jobs in a temporary folder), which stops every job still loaded when the
// test ends, and a real reader's view of a property list.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"

namespace qvl::testlaunchd {

inline constexpr const char* kStateVar = "QVL_LAUNCHD_DIR";
// The stand-in looks for systemd under this root: the test's own folder, where
// there is none, so that its jobs get keepers and never reach the machine's
// systemd.
inline constexpr const char* kSystemdRootVar = "QVL_SYSTEMD_ROOT";

// Polls every 10 ms until `done` or the time is up.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The process exists and isn't a zombie.
inline bool Alive(long pid) {
  if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::string stat = testutil::ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) != "Z";
}

class Launchd {
 public:
  explicit Launchd(std::string tool) : tool_(std::move(tool)) {
    const char* old = getenv(kStateVar);
    if (old) saved_ = old;
    had_ = old != nullptr;
    const char* old_root = getenv(kSystemdRootVar);
    if (old_root) saved_root_ = old_root;
    had_root_ = old_root != nullptr;
    chmod(dir_.Path().c_str(), 0755);  // the people whose agents run here look, too
    setenv(kStateVar, Dir().c_str(), 1);
    setenv(kSystemdRootVar, Dir().c_str(), 1);
  }
  ~Launchd() {
    // Every job still loaded: booted out, else its keeper and its process
    // group killed outright.
    std::vector<std::filesystem::path> jobs;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(Dir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "status") jobs.push_back(it->path().parent_path());
    for (const auto& job : jobs) {
      Launchctl({"bootout", job.string().substr(Dir().size() + 1)});
      const std::string status = testutil::ReadText((job / "status").string());
      if (status.empty()) continue;
      if (Held((job / "lock").string())) kill(static_cast<pid_t>(Field(status, "keeper")), SIGKILL);
      if (const long pid = Field(status, "pid"); pid > 1) kill(static_cast<pid_t>(-pid), SIGKILL);
    }
    if (had_) setenv(kStateVar, saved_.c_str(), 1);
    else unsetenv(kStateVar);
    if (had_root_) setenv(kSystemdRootVar, saved_root_.c_str(), 1);
    else unsetenv(kSystemdRootVar);
  }
  Launchd(const Launchd&) = delete;
  Launchd& operator=(const Launchd&) = delete;

  const std::string& Dir() const { return dir_.Path(); }
  const std::string& Tool() const { return tool_; }

  Output Launchctl(std::vector<std::string> args) const {
    args.insert(args.begin(), tool_);
    auto r = Run(Command{.argv = args, .timeout = std::chrono::seconds(40)});
    return r ? *r : Output{};
  }

  // The job's pid as `print` shows it; 0 when none or not loaded.
  long PID(const std::string& target) const {
    const Output o = Launchctl({"print", target});
    const size_t at = o.out.find("\n\tpid = ");
    return o.Success() && at != std::string::npos ? std::atol(o.out.c_str() + at + 8) : 0;
  }

 private:
  static long Field(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::atol(json.c_str() + at + key.size() + 4);
  }
  // A keeper holds the job's lock.
  static bool Held(const std::string& lock) {
    File f(open(lock.c_str(), O_RDONLY | O_CLOEXEC), lock);
    flock64 l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return f.IsOpen() && fcntl(f.Fd(), F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  }

  std::string tool_;
  testutil::TempDir dir_;
  std::string saved_, saved_root_;
  bool had_ = false, had_root_ = false;
};

// The property list as Python's own reader sees it, as compact JSON with
// sorted keys; "" when it can't read it.
inline std::string PlistAsJSON(const std::string& path) {
  auto r = Run(Command{.argv = {"/usr/bin/python3", "-c",
                                "import json, plistlib, sys\n"
                                "with open(sys.argv[1], 'rb') as f:\n"
                                "    print(json.dumps(plistlib.load(f), sort_keys=True, separators=(',', ':')))\n",
                                path}});
  return r && r->Success() ? std::string(TrimSpace(r->out)) : std::string();
}

}  // namespace qvl::testlaunchd
