// tmutil for this system: the local-snapshot commands of the macOS tool, over
// read-only btrfs snapshots of the data volume.
//
//   tmutil localsnapshot                 "Created local snapshot with date: <ID>"
//   tmutil listlocalsnapshots <mount>    "Snapshots for disk /:" and one
//                                        "com.apple.TimeMachine.<ID>.local" per line
//   tmutil deletelocalsnapshots <ID>     "Deleted local snapshot '<ID>'"
//
// The data volume is a btrfs subvolume mounted at $QVL_DATA_VOLUME (default
// /System/Volumes/Data); its snapshots are read-only subvolumes in its folder
// .qvl-snapshots, named as macOS names them. <ID> is the local date and time
// YYYY-MM-DD-HHMMSS, so a second snapshot within one second fails. The file
// .qvl-snapshots/fail-delete makes every delete fail (for tests of that path);
// .qvl-snapshots/second, holding a time in seconds since 1970, names the next
// snapshots with that second, as a snapshot taken within it is named (for
// tests of a copy in the very second something else happened, on a machine
// of any speed).
//
// Exit status: 0 done, 1 failed, 64 bad arguments.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kPrefix = "com.apple.TimeMachine.";
constexpr std::string_view kSuffix = ".local";

std::string Volume() {
  const char* v = getenv("QVL_DATA_VOLUME");
  return v && *v ? v : "/System/Volumes/Data";
}
std::string SnapDir() { return Volume() + "/.qvl-snapshots"; }

int Usage() {
  std::fputs("Usage: tmutil localsnapshot | listlocalsnapshots <mount_point> | deletelocalsnapshots <date>\n", stderr);
  return 64;
}

// An ID is exactly YYYY-MM-DD-HHMMSS in digits and dashes.
bool ValidID(std::string_view id) {
  if (id.size() != 17) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? id[i] != '-' : (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

// Runs btrfs with its output going to ours; true when it exits 0.
bool Btrfs(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "/usr/bin/btrfs";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(2, 1);  // btrfs's own chatter goes to the error output
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int LocalSnapshot() {
  const std::string dir = SnapDir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "Failed to create local snapshot: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  time_t now = time(nullptr);
  if (FILE* f = std::fopen((dir + "/second").c_str(), "r")) {
    long long pinned = 0;
    if (std::fscanf(f, "%lld", &pinned) == 1 && pinned > 0) now = static_cast<time_t>(pinned);
    std::fclose(f);
  }
  struct tm tm {};
  localtime_r(&now, &tm);
  char id[32];
  strftime(id, sizeof id, "%Y-%m-%d-%H%M%S", &tm);
  const std::string target = dir + "/" + std::string(kPrefix) + id + std::string(kSuffix);
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) {
    std::fprintf(stderr, "Failed to create local snapshot: a snapshot with date %s already exists\n", id);
    return 1;
  }
  if (!Btrfs({"subvolume", "snapshot", "-r", Volume(), target})) {
    std::fprintf(stderr, "Failed to create local snapshot\n");
    return 1;
  }
  std::printf("Created local snapshot with date: %s\n", id);
  return 0;
}

int List() {
  std::vector<std::string> names;
  if (DIR* d = opendir(SnapDir().c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with(kPrefix) && n.ends_with(kSuffix) &&
          ValidID(n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size())))
        names.emplace_back(n);
    }
    closedir(d);
  } else if (errno != ENOENT) {
    std::fprintf(stderr, "Failed to list local snapshots: %s\n", std::strerror(errno));
    return 1;
  }
  std::sort(names.begin(), names.end());
  std::printf("Snapshots for disk /:\n");
  for (const auto& n : names) std::printf("%s\n", n.c_str());
  return 0;
}

int Delete(std::string_view id) {
  if (!ValidID(id)) {
    std::fprintf(stderr, "Invalid date format: %.*s\n", static_cast<int>(id.size()), id.data());
    return 1;
  }
  const std::string dir = SnapDir();
  const std::string target = dir + "/" + std::string(kPrefix) + std::string(id) + std::string(kSuffix);
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "No local snapshot with date: %.*s\n", static_cast<int>(id.size()), id.data());
    return 1;
  }
  if (access((dir + "/fail-delete").c_str(), F_OK) == 0 || !Btrfs({"subvolume", "delete", target})) {
    std::fprintf(stderr, "Failed to delete local snapshot '%.*s'\n", static_cast<int>(id.size()), id.data());
    return 1;
  }
  std::printf("Deleted local snapshot '%.*s'\n", static_cast<int>(id.size()), id.data());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view verb = argv[1];
  if (verb == "localsnapshot" && argc == 2) return LocalSnapshot();
  if (verb == "listlocalsnapshots" && argc == 3) return List();
  if (verb == "deletelocalsnapshots" && argc == 3) return Delete(argv[2]);
  return Usage();
}
