// Test fixtures of package undo, shared with the tests of the packages above
// it: a data folder of its own, an in-memory snapshot backend over plain
// folders, and a loop-backed btrfs data volume in a private mount namespace
// (root only) for the stand-ins.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hooks.h"
#include "base/testutil.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "undo/undo.h"

namespace qvl::undo::testing {

// The data folder (and so the state, the journal and the lock) under a
// temporary folder for the length of a test.
struct DataRoot {
  testutil::TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
};

// A copy that is a plain folder standing for the data volume's root.
class DirReader : public Reader {
 public:
  explicit DirReader(std::string dir) : dir_(std::move(dir)) {}
  std::string Path(std::string_view live) const override {
    std::string p(live);
    if (p.empty() || p[0] != '/') return "";
    return dir_ + p;
  }
  qvl::Status Close() override {
    ++closes;
    return Ok();
  }
  int closes = 0;

 private:
  std::string dir_;
};

// An in-memory backend: Copies are what it lists; Open gives a DirReader on
// Folders[id]. Fail* switch single operations off.
class FakeSys : public System {
 public:
  std::vector<Copy> Copies;
  std::map<std::string, std::string> Folders;
  bool FailList = false, FailDelete = false, FailOpen = false;
  std::string Unsupported;
  undo::Space Room{1000, 500};
  std::function<void()> OnSpace;  // runs inside Space (a concurrent change)
  int created = 0, deletes = 0;
  Time next;

  qvl::Status Supported() const override {
    if (!Unsupported.empty()) return Fail(Unsupported);
    return Ok();
  }
  Result<Copy> Create(const std::string&) override {
    Copy c{fmt::format("2024-03-07-{:06}", 100000 + created++), "/", "", next, true, "QVL"};
    next = next.Add(std::chrono::seconds(1));
    Copies.push_back(c);
    return c;
  }
  qvl::Status Delete(const Copy& c) override {
    ++deletes;
    if (FailDelete) return Fail("tmutil deletelocalsnapshots " + c.ID + ": Failed to delete local snapshot");
    std::erase_if(Copies, [&](const Copy& x) { return x.ID == c.ID; });
    return Ok();
  }
  bool Evicted(const Time&) override { return false; }
  bool Gone(const Copy& c) override {
    if (FailList) return false;
    for (const auto& x : Copies)
      if (x.ID == c.ID) return false;
    return true;
  }
  Result<std::vector<Copy>> List(const std::string&) override {
    if (FailList) return Fail("tmutil listlocalsnapshots /: exit status 1");
    return Copies;
  }
  Result<std::unique_ptr<Reader>> Open(const Copy& c) override {
    if (FailOpen || !Folders.count(c.ID)) return Fail("mount_apfs: it broke");
    return std::unique_ptr<Reader>(new DirReader(Folders[c.ID]));
  }
  qvl::Status Resize(const std::string&, int64_t) override { return Ok(); }
  Result<undo::Space> Space(const std::string&) override {
    if (OnSpace) OnSpace();
    return Room;
  }
  Result<std::string> VolumeOf(const std::string&) override { return std::string("/"); }
};

// A btrfs data volume on a loop device, mounted in this process's own mount
// namespace (so nothing reaches the host, and it is gone when the process
// ends), with the stand-ins from the build folder in the program table.
// Skip() says why it can't be had here; the namespace is entered once per
// process, before any thread starts.
class Volume {
 public:
  Volume() {
    if (geteuid() != 0) {
      why_ = "needs root";
      return;
    }
    if (access("/usr/bin/btrfs", X_OK) != 0 || access("/usr/sbin/mkfs.btrfs", X_OK) != 0) {
      why_ = "needs btrfs-progs";
      return;
    }
    const char* build = getenv("QVL_TEST_BUILD_DIR");
    if (!build) {
      why_ = "needs QVL_TEST_BUILD_DIR";
      return;
    }
    static bool entered = [] {
      return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    if (!entered) {
      why_ = "can't make a private mount namespace";
      return;
    }
    const std::string img = dir_ / "disk.img";
    fs_ = dir_ / "fs";
    vol_ = dir_ / "Data";
    std::filesystem::create_directories(fs_);
    std::filesystem::create_directories(vol_);
    const bool ok = sh("truncate -s 320M '" + img + "' && /usr/sbin/mkfs.btrfs -q '" + img + "' >/dev/null 2>&1") &&
                    sh("mount -o loop '" + img + "' '" + fs_ + "'") &&
                    sh("/usr/bin/btrfs -q subvolume create '" + fs_ + "/data' >/dev/null") &&
                    sh("mount -o subvol=data '" + img + "' '" + vol_ + "' 2>/dev/null || mount --bind '" + fs_ +
                       "/data' '" + vol_ + "'");
    if (!ok) {
      why_ = "can't mount a loop-backed btrfs volume";
      return;
    }
    mounted_ = true;
    setenv("QVL_DATA_VOLUME", vol_.c_str(), 1);
    programs_ = platform::Programs;
    platform::Programs["/usr/bin/tmutil"] = std::string(build) + "/tools/tmutil/tmutil";
    platform::Programs["/sbin/mount_apfs"] = std::string(build) + "/tools/mount_apfs/mount_apfs";
  }
  ~Volume() {
    if (!mounted_) return;
    platform::Programs = programs_;
    unsetenv("QVL_DATA_VOLUME");
    sh("umount -R '" + vol_ + "' 2>/dev/null; umount -R '" + fs_ + "' 2>/dev/null");
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const std::string& Skip() const { return why_; }
  // The mounted data volume (what /System/Volumes/Data is on a Mac).
  const std::string& Path() const { return vol_; }
  // The folder holding the stand-in's snapshots.
  std::string Snapshots() const { return vol_ + "/.qvl-snapshots"; }
  static bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

 private:
  testutil::TempDir dir_;
  std::string fs_, vol_, why_;
  bool mounted_ = false;
  std::map<std::string, std::string, std::less<>> programs_;
  Override<decltype(DataVolume)> data_{DataVolume, [this] { return vol_; }};
};

}  // namespace qvl::undo::testing
