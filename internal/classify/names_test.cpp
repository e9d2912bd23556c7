#include "classify/internal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/hooks.h"
#include "base/testutil.h"
#include "classify/classifier.h"

namespace qvl::classify {
namespace {

using namespace detail;

TEST(Names, TableSizes) {
  EXPECT_EQ(programKinds().size(), 159u);
  int per[4] = {};
  for (const auto& [name, kind] : programKinds()) ++per[kind];
  EXPECT_EQ(per[kShell], 11);
  EXPECT_EQ(per[kInterpreter], 42);
  EXPECT_EQ(per[kTool], 106);
  EXPECT_EQ(appleServices().size(), 40u);
  EXPECT_EQ(securityProducts().size(), 19u);
  EXPECT_EQ(backupTools().size(), 34u);
  EXPECT_EQ(fileManagers().size(), 11u);
  EXPECT_EQ(protectedNames().size(), 51u);
  EXPECT_EQ(browserNames().size(), 15u);
  EXPECT_EQ(securityVendors().size(), 57u);
  std::set<std::string_view> displays;
  for (const auto& [key, display] : securityVendors()) displays.insert(display);
  EXPECT_EQ(displays.size(), 37u);
  for (auto b : browserNames()) EXPECT_EQ(vendorKey(b), b) << "browser keys are lower case: " << b;
  for (const auto& [key, display] : securityVendors()) EXPECT_EQ(vendorKey(key), key) << "not a normal key: " << key;
}

TEST(Names, ProgramKindsAreExactAndCaseSensitive) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {
      {"zsh", kShell},          {"elvish", kShell},          {"python3.13", kInterpreter}, {"perl5.38", kInterpreter},
      {"python2.7", kInterpreter}, {"Python", kInterpreter}, {"gmake", kInterpreter},      {"curl", kTool},
      {"sandbox-exec", kTool},  {"7zz", kTool},              {"python3.16", kOrdinary},    {"perl5.42", kOrdinary},
      {"PYTHON", kOrdinary},    {"Bash", kOrdinary},         {"", kOrdinary},              {"python3.1", kOrdinary},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.name), c.kind) << c.name;

  // The known-program set is consulted with a lower-cased name: the entries
  // written with a capital never answer there.
  EXPECT_TRUE(knownProgram("python"));
  EXPECT_TRUE(knownProgram("rg"));
  EXPECT_FALSE(knownProgram("rscript"));
  EXPECT_FALSE(knownProgram("python3.16"));
}

// A program is known by every name that leads to its file: links where the
// platform installs programs (through its alternatives), and a version behind
// a name the tables know, unless the tables spell out that family's versions.
TEST(Names, ProgramsAreKnownByTheNamesThatLeadToThem) {
  testutil::TempDir root;
  const std::string bin = root / "usr/bin", alt = root / "etc/alternatives";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(alt);
  for (const char* f : {"mawk", "tclsh8.6", "vim.basic", "tac"}) testutil::WriteText(bin + "/" + f, "");
  std::filesystem::create_symlink(alt + "/awk", bin + "/awk");
  std::filesystem::create_symlink(bin + "/mawk", alt + "/awk");
  std::filesystem::create_symlink("../../etc/alternatives/tclsh", bin + "/tclsh");
  std::filesystem::create_symlink(bin + "/tclsh8.6", alt + "/tclsh");
  std::filesystem::create_symlink("vim.basic", bin + "/vi");
  {
    Override folders(facts::ProgramFolders, [&] { return std::vector<std::string>{bin, alt}; });
    LearnProgramNames();
    struct Case {
      const char* name;
      int kind;
    } cases[] = {
        {"mawk", kTool},               // awk -> alternatives -> mawk
        {"vim.basic", kTool},          // vi -> vim.basic
        {"tclsh8.6", kInterpreter},    // a link, and a version behind a known name
        {"lua5.4", kInterpreter},      // a version behind a known name, no link
        {"python3.11", kInterpreter},  // listed
        {"python3.16", kOrdinary},     // python's versions are spelled out
        {"Python3", kOrdinary},
        {"tac", kOrdinary},  // on no list, and no name leads to it: its start chain decides
        {"cat", kTool},
    };
    for (const auto& c : cases) EXPECT_EQ(kindOf(c.name), c.kind) << c.name;
    EXPECT_TRUE(ScriptHost("/usr/bin/mawk"));
    EXPECT_TRUE(ScriptHost("/usr/bin/tclsh8.6"));
    EXPECT_FALSE(ScriptHost("/usr/bin/tac"));
    EXPECT_EQ(programKinds().size(), 159u);  // the tables themselves stay as they are
  }
  LearnProgramNames();  // this machine's own names again
}

TEST(Names, FamilyTables) {
  EXPECT_TRUE(appleService("mdworker_shared"));
  EXPECT_TRUE(appleService("com.apple.quicklook.ThumbnailsAgent"));
  EXPECT_FALSE(appleService("Mdworker_shared"));
  EXPECT_TRUE(securityProduct("VirusBarrier Scanner"));
  EXPECT_TRUE(backupTool("SuperDuper!"));
  EXPECT_TRUE(backupTool("syncthing"));
  EXPECT_TRUE(backupTool("Syncthing"));
  EXPECT_TRUE(fileManager("Finder"));
  EXPECT_FALSE(fileManager("finder"));
  EXPECT_TRUE(protectedName("sshd-session"));
  EXPECT_TRUE(protectedName("iTerm2"));
  EXPECT_FALSE(protectedName("iterm2"));
  EXPECT_TRUE(browserName("brave browser"));
  EXPECT_FALSE(browserName("Brave Browser"));
  EXPECT_EQ(kLaunchDaemon, "launchd");
}

TEST(Names, VendorKeysNormaliseCaseAndSpacing) {
  struct Case {
    const char* signer;
    const char* vendor;
  } cases[] = {
      {"Kaspersky Lab JSC", "Kaspersky"},
      {"KASPERSKY  LAB\tjsc", "Kaspersky"},
      {"  kaspersky lab  ", "Kaspersky"},
      {"Kaspersky Lab, JSC", ""},
      {"ESET, spol. s r.o.", "ESET"},
      {"Avira Operations GmbH & Co. KG", "Avira"},
      {"Fortinet Technologies (Canada) ULC", "Fortinet"},
      {"Gen Digital Inc.", "Gen Digital (Norton, Avast, AVG)"},
      {"MUSARUBRA US LLC", "Trellix"},
      {"Heimdal Security A/S", "Heimdal"},
      {"Developer ID Application: Someone (ABCDE12345)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vendorOf(vendorKey(c.signer)), c.vendor) << c.signer;
  EXPECT_EQ(vendorKey("  A\u00a0B  \u3000C "), "a b c");  // Unicode blanks separate words too
}

}  // namespace
}  // namespace qvl::classify
