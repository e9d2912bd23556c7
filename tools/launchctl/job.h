// Jobs of the launchd stand-in: what a job description asks for, the domains
// jobs live in, and the state folder through which the keeper of a job and
// the launchctl commands meet.
//
// Layout of the state folder ($QVL_LAUNCHD_DIR, else /run/qvl-launchd):
//   .lock                        held by a command that loads a job
//   <domain>/<label>/lock        a lock held by the job's keeper for its life:
//                                the job is loaded exactly while it is held
//   <domain>/<label>/status      the keeper's account of the job (JSON),
//                                replaced whole on every change
// where <domain> is "system" or "gui/<uid>".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "plist.h"

namespace qvl::launchctl {

inline constexpr const char* kStateVar = "QVL_LAUNCHD_DIR";
inline constexpr const char* kDefaultState = "/run/qvl-launchd";
std::string StateDir();

// launchd's defaults.
inline constexpr int kDefaultThrottle = 10;
inline constexpr int kDefaultExitTimeOut = 20;
inline constexpr mode_t kDefaultUmask = 022;
inline constexpr const char* kJobPath = "/usr/bin:/bin:/usr/sbin:/sbin";

struct Domain {
  std::string name;  // "system" or "gui/<uid>"
  uid_t uid = 0;     // whose jobs they are
  bool gui = false;
};
// Whether the account is logged in, so that it has a gui domain: logind
// keeps a runtime folder for it (/run/user/<uid>, under systemd's root), or
// some process of its runs.
bool HasSession(uid_t uid);

// "system" or "gui/<uid>".
std::optional<Domain> ParseDomain(std::string_view text);

// A label usable as a folder name: not empty, no "/", no control
// characters, not "." or "..".
bool ValidLabel(std::string_view label);

struct Target {
  Domain domain;
  std::string label;
};
// "system/<label>" or "gui/<uid>/<label>".
std::optional<Target> ParseTarget(std::string_view text);

struct Job {
  std::string label;
  std::string path;  // the property list it was loaded from
  Domain domain;
  std::string program;
  std::vector<std::string> args;
  bool run_at_load = false;
  bool keep_alive = false;
  int throttle = kDefaultThrottle;         // seconds between starts, at least
  int exit_timeout = kDefaultExitTimeOut;  // seconds from TERM to KILL; 0: never KILL
  int start_interval = 0;                  // seconds; 0: none
  mode_t umask = kDefaultUmask;
};
// The job a parsed property list describes.
Result<Job> JobFrom(const Value& plist);

// What the keeper reports.
struct JobStatus {
  Job job;
  pid_t keeper = 0;
  std::string state = "not running";  // "running", "spawn scheduled" or "not running"
  pid_t pid = 0;                      // the running job's process (and group) ID
  long runs = 0;
  int last_exit = -1;  // -1: never exited
  int last_signal = 0;
  long handled = 0;  // kickstart requests carried out
};

std::string JobDir(const Domain& d, std::string_view label);
std::string StatusFile(const std::string& dir);

// Writes the status whole (mode 0644, readable by anyone: a person's own
// check reads the system's jobs).
Status WriteStatus(const std::string& dir, const JobStatus& s);
Result<JobStatus> ReadStatus(const std::string& dir);

// The job's lock: taken (without waiting) by the command that loads the job
// and passed on to its keeper. Fails with EAGAIN when it is held.
Result<File> TakeJobLock(const std::string& dir);
// Whether a keeper holds the job's lock, tested without taking it.
bool Loaded(const std::string& dir);

}  // namespace qvl::launchctl
