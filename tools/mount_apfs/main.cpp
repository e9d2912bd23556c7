// mount_apfs for this system: mounting one local snapshot read-only.
//
//   mount_apfs -o rdonly,nobrowse -s com.apple.TimeMachine.<ID>.local <volume> <mount point>
//
// The snapshot is the read-only btrfs subvolume <volume>/.qvl-snapshots/<name>
// that the tmutil stand-in made; it is bound on the mount point read-only,
// without set-user-ID programs or devices. Only snapshot mounts are offered.
//
// Exit status: 0 mounted, 1 failed, 64 bad arguments.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int Usage() {
  std::fputs("usage: mount_apfs [-o options] -s snapshot volume directory\n", stderr);
  return 64;
}

bool ValidName(std::string_view n) {
  constexpr std::string_view kPrefix = "com.apple.TimeMachine.", kSuffix = ".local";
  if (!n.starts_with(kPrefix) || !n.ends_with(kSuffix)) return false;
  const std::string_view id = n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size());
  if (id.size() != 17) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? id[i] != '-' : (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

int Fail(const std::string& what, int err) {
  std::fprintf(stderr, "mount_apfs: %s: %s\n", what.c_str(), std::strerror(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string snapshot, options;
  std::string rest[2];
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-o" || a == "-s") {
      if (i + 1 >= argc) return Usage();
      (a == "-o" ? options : snapshot) = argv[++i];
      continue;
    }
    if (a.starts_with("-") || n == 2) return Usage();
    rest[n++] = a;
  }
  if (n != 2 || snapshot.empty()) return Usage();
  if (!ValidName(snapshot)) {
    std::fprintf(stderr, "mount_apfs: %s: no such snapshot\n", snapshot.c_str());
    return 1;
  }
  const std::string source = rest[0] + "/.qvl-snapshots/" + snapshot;
  struct stat st {};
  if (lstat(source.c_str(), &st) != 0) return Fail(source, errno);
  if (!S_ISDIR(st.st_mode)) return Fail(source, ENOTDIR);
  if (mount(source.c_str(), rest[1].c_str(), nullptr, MS_BIND, nullptr) != 0) return Fail(rest[1], errno);
  if (mount(nullptr, rest[1].c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    const int err = errno;
    umount2(rest[1].c_str(), MNT_DETACH);
    return Fail(rest[1], err);
  }
  return 0;
}
