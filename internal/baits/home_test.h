// A person's home for tests that run as root: under a root-owned tree, owned
// by an account the user database doesn't know, as on a machine where the
// account was made by hand.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "config/config.h"

namespace qvl::baits {

// A person whose home is `home`, with the folders laid out as on a Mac.
inline config::UserInfo PersonAt(const std::string& home, const std::string& sid, const std::string& name) {
  config::UserInfo p;
  p.SID = sid;
  p.Name = name;
  p.Profile = home;
  p.Desktop = home + "/Desktop";
  p.Documents = home + "/Documents";
  p.Downloads = home + "/Downloads";
  p.LocalAppData = home + "/Library/Application Support";
  p.RoamingAppData = p.LocalAppData;
  return p;
}

class PersonHome : public ::testing::Test {
 protected:
  static constexpr uint32_t kAnn = 54321, kAnnGroup = 54322;
  testutil::TempDir root;
  std::string home;
  config::UserInfo ann;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    chmod(root.Path().c_str(), 0755);
    home = root / "Users/ann";
    std::filesystem::create_directories(home);
    chmod((root / "Users").c_str(), 0755);
    chown(home.c_str(), kAnn, kAnnGroup);
    chmod(home.c_str(), 0755);
    ann.SID = std::to_string(kAnn);
    ann.Profile = home;
  }

  // Folders of the person inside the home.
  void MakeFolders(std::initializer_list<const char*> names) {
    for (const char* d : names) {
      std::filesystem::create_directories(home + "/" + d);
      chown((home + "/" + d).c_str(), kAnn, kAnnGroup);
    }
  }
};

}  // namespace qvl::baits
