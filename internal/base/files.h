// File helpers every package uses: an owned descriptor, whole-file reads, the
// atomic write and the cross-process file lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qvl {

// An open file descriptor with the name it was opened by; closes on
// destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // Everything from the current position to the end.
  Result<std::string> ReadAll();

 private:
  int fd_ = -1;
  std::string name_;
};

// The whole file, with no size or type check (for the system's own data
// files); errors are path errors ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// Makes the folder and its missing parents with `mode`.
Status MkdirAll(const std::string& path, mode_t mode);

// Writes all of `s` to the descriptor, again after interruptions, and stops
// quietly at the first failure. Only write(2): safe in a signal handler.
void WriteFully(int fd, std::string_view s);

// Writes `data` to a new file "." + base name + "." + random digits + ".tmp"
// beside `path` (mode 0600), flushes it to disk and renames it over `path`.
// On failure the temporary file is removed and `path` keeps its old contents.
// Missing folders are made with mode 0755.
Status WriteFileAtomic(const std::string& path, std::string_view data);

// Joins a folder and a name with one slash.
std::string JoinPath(std::string_view dir, std::string_view name);
std::string_view BaseName(std::string_view path);
std::string_view DirName(std::string_view path);

// A held cross-process lock: unlocks the file, closes it and releases the
// in-process mutex, in that order, on Release or destruction.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_), mu_(o.mu_) { o.fd_ = -1, o.mu_ = nullptr; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }
  void Release();

 private:
  friend Result<FileLock> LockFile(std::mutex&, const std::string&, mode_t, const std::string&, std::string_view);
  int fd_ = -1;
  std::mutex* mu_ = nullptr;
};

inline constexpr std::chrono::milliseconds kLockRetry{15};
inline constexpr std::chrono::seconds kLockWait{30};

// Takes `mu`, makes `dir` (mode `dir_mode`), opens or creates the lock file
// `path` (0600) and takes an exclusive flock on it without blocking, retrying
// every 15 ms for up to 30 s through the clock and sleep hooks. Errors read
// "<words>: <cause>" or "<words>: timed out". The lock belongs to the open
// file, so a process that dies frees it at once.
Result<FileLock> LockFile(std::mutex& mu, const std::string& dir, mode_t dir_mode, const std::string& path,
                          std::string_view words);

}  // namespace qvl
