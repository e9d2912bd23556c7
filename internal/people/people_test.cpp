/*
 * Runs the account lookups against people the machine doesn't have. The People fixture puts a
 * shell script in place of getent and a file of its own in place of the console device, so a test
 * can say who exists and who sits at the screen. The script logs its arguments, which lets tests
 * prove that a lookup did or didn't happen. Changing owners and user IDs needs root, so the suite
 * has to run as root. Overrides and EnvVar members put the shared hooks and variables back after
 * each test.
 */
#include "people/people.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/testchild.h"

namespace qvl::people {
namespace {

using testutil::Child;

// An environment variable set for the length of a test, then put back.
class EnvVar {
 public:
  // The old value is copied before Set, because setenv may invalidate the pointer getenv gave. A
  // variable that wasn't set is remembered as none and is unset again at the end.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    Set(value);
  }
  ~EnvVar() { Set(old_); }
  void Set(const std::optional<std::string>& v) {
    if (v)
      setenv(name_, v->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Accounts the machine doesn't have, told by a getent of the test's own,
// which also logs what it was asked.
class People : public ::testing::Test {
 protected:
  // In the script Alice's home ends in a slash and Bob's has a doubled one, so the results also
  // show that homes are cleaned. Alice's folder stays root's while Bob's is given to 1600, which
  // the owner tests rely on. qvlgone names a home that isn't created, and qvlshort answers with
  // three fields instead of the six a lookup needs.
  People() {
    std::filesystem::create_directories(dir_ / "home/alice");
    std::filesystem::create_directories(dir_ / "home/bob/.ssh");
    chown((dir_ / "home/bob").c_str(), 1600, 1600);
    testutil::WriteText(dir_ / "console", "");
    testutil::WriteText(getent_, fmt::format(R"(#!/bin/sh
echo "$@" >> {0}/getent.log
[ "$1" = passwd ] || exit 2
case "$2" in
  qvlalice|1500) echo "qvlalice:x:1500:1500:Alice A:{0}/home/alice/:/bin/sh" ;;
  qvlbob|1600) echo "qvlbob:x:1600:1600:Bob:{0}/home//bob:/bin/sh" ;;
  qvlgone|1700) echo "qvlgone:x:1700:1700::{0}/home/gone:/bin/sh" ;;
  qvlroot) echo "qvlroot:x:0:0::/root:/bin/sh" ;;
  qvlshort) echo "qvlshort:x:1800" ;;
  *) exit 2 ;;
esac
)",
                                             dir_.Path()));
    chmod(getent_.c_str(), 0755);
  }

  std::string Home(const std::string& name) const { return dir_ / ("home/" + name); }
  std::string Log() const { return testutil::ReadText(dir_ / "getent.log"); }
  void ConsoleOwner(uid_t uid) { ASSERT_EQ(chown((dir_ / "console").c_str(), uid, 0), 0); }

  // Declared first because the members below build paths from it; members are set up in this order
  // and torn down in reverse.
  testutil::TempDir dir_;
  std::string getent_ = dir_ / "getent";
  // Both getent paths lead to the one script, so a name it doesn't know is asked twice.
  Override<decltype(platform::Programs)> programs_{
      platform::Programs,
      std::map<std::string, std::string, std::less<>>{{"/usr/bin/getent", getent_}, {"/bin/getent", getent_}}};
  Override<decltype(platform::ConsoleDevice)> console_{platform::ConsoleDevice,
                                                       [this] { return dir_ / "console"; }};
  // No session person and root, unless a test says otherwise.
  Override<decltype(SelfPID)> self_{SelfPID, [] { return 1u; }};
  // User ID 0 closes the last fallback of Current, and process 1 ends the parent walk before its
  // first step.
  Override<decltype(EffectiveUID)> euid_{EffectiveUID, [] { return 0u; }};
  EnvVar qvl_user_{"QVL_USER", std::nullopt};
  EnvVar sudo_uid_{"SUDO_UID", std::nullopt};
};

constexpr std::string_view kCouldntTell =
    "couldn't tell whose files to protect: run it with sudo from that person's account, or name them with "
    "QVL_USER=<name>";

// Console and SUDO_UID both point to 1600, so an answer of 1500 can only come from QVL_USER.
TEST_F(People, QVLUserWinsAndIsCleaned) {
  setenv("QVL_USER", " /qvlalice\\ ", 1);
  ConsoleOwner(1600);
  setenv("SUDO_UID", "1600", 1);
  EXPECT_TRUE(Named());
  auto u = Current();
  ASSERT_TRUE(u) << u.error().Text();
  const std::string home = Home("alice");
  EXPECT_EQ(u->SID, "1500");
  EXPECT_EQ(u->Name, "qvlalice");
  EXPECT_EQ(u->Profile, home);
  EXPECT_EQ(u->Desktop, home + "/Desktop");
  EXPECT_EQ(u->Documents, home + "/Documents");
  EXPECT_EQ(u->Downloads, home + "/Downloads");
  EXPECT_EQ(u->LocalAppData, home + "/Library/Application Support");
  EXPECT_EQ(u->RoamingAppData, home + "/Library/Application Support");
  EXPECT_TRUE(u->DecoyBrowser.empty() && u->Variant.empty() && u->Embedded.empty() && u->Names.empty());
  // A single line shows that getent was asked once, for the cleaned name, and that no other
  // candidate was looked up.
  EXPECT_EQ(Log(), "passwd qvlalice\n");

  setenv("QVL_USER", " / ", 1);
  EXPECT_FALSE(Named());
  EXPECT_EQ(Current().value_or(UserInfo{}).SID, "1600");  // the console user
}

TEST_F(People, QVLUserThatCantBeUsed) {
  ConsoleOwner(1600);
  // The cases fail at different steps: a leading dash is refused before any lookup, also when
  // cleaning uncovers it as in "/-i/"; qvlshort is answered with too few fields; root, qvlroot and
  // 0 are found but have user ID 0; qvlgone lacks its home. None falls back to the console user
  // 1600, who would be accepted.
  struct {
    const char* value;
    std::string want;
  } cases[] = {
      {"nobody-here", "QVL_USER=nobody-here: no such account"},
      {"-s", "QVL_USER=-s: no such account"},
      {"--help", "QVL_USER=--help: no such account"},
      {"/-i/", "QVL_USER=-i: no such account"},
      {"qvlshort", "QVL_USER=qvlshort: no such account"},
      {"root", std::string(kCouldntTell)},
      {"qvlroot", std::string(kCouldntTell)},
      {"0", std::string(kCouldntTell)},
      {"qvlgone", fmt::format("qvlgone has no home folder ({})", Home("gone"))},
  };
  for (const auto& c : cases) {
    setenv("QVL_USER", c.value, 1);
    auto u = Current();
    ASSERT_FALSE(u) << c.value;
    EXPECT_EQ(u.error().Text(), c.want);
  }
  // Nothing that looks like an option ever reached the tool.
  for (const std::string& line : Split(Log(), "\n")) EXPECT_FALSE(line.starts_with("passwd -")) << line;
}

TEST_F(People, CandidatesInOrder) {
  // Root at the console and SUDO_UID of 0 are passed over without a lookup.
  ConsoleOwner(0);
  setenv("SUDO_UID", "0", 1);
  auto u = Current();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), kCouldntTell);
  EXPECT_EQ(Log(), "");

  // With root at the console SUDO_UID gets its turn; once 1500 owns the console, that account
  // comes first and SUDO_UID no longer decides.
  setenv("SUDO_UID", "1600", 1);
  EXPECT_EQ(Current().value_or(UserInfo{}).Name, "qvlbob");
  ConsoleOwner(1500);
  EXPECT_EQ(Current().value_or(UserInfo{}).Name, "qvlalice");

  // Hostile or unknown values are skipped, never a crash.
  ConsoleOwner(0);
  // "99999999999" is too large for 32 bits and is tried as a name rather than wrapped to some
  // other ID; "qvlroot" is found but dropped for its user ID 0.
  for (const char* v : {"-1", "1600 ; rm -rf /", "99999999999", "qvlroot", "--version"}) {
    setenv("SUDO_UID", v, 1);
    auto r = Current();
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().Text(), kCouldntTell);
  }

  // Run as a person with nothing else known: that person.
  unsetenv("SUDO_UID");
  Override euid(EffectiveUID, [] { return 1600u; });
  EXPECT_EQ(Current().value_or(UserInfo{}).SID, "1600");
}

// A chain: a process running as 1500, its child as 1600, then `depth` root
// processes below; answers the deepest one.
Child PersonChain(int depth, pid_t& deepest) {
  // The real and saved IDs stay 0 while the effective one changes, so each child can return to
  // root and then take another ID; going from 1500 straight to 1600 would be refused. Parents
  // pause for ever because a parent that ended would hand its child to another process and break
  // the chain.
  Child c = Child::Fork([depth](int out) {
    if (setresuid(0, 1500, 0) != 0) _exit(1);
    if (fork() != 0)
      for (;;) pause();
    if (setresuid(0, 0, 0) != 0 || setresuid(0, 1600, 0) != 0) _exit(1);
    for (int i = 0; i < depth; ++i) {
      if (fork() != 0)
        for (;;) pause();
      if (setresuid(0, 0, 0) != 0) _exit(1);
    }
    char line[32];
    int n = snprintf(line, sizeof line, "%d\n", getpid());
    (void)!write(out, line, static_cast<size_t>(n));
    for (;;) pause();
  });
  // The leading "0" turns an empty line into 0 instead of an exception, and the callers' ASSERT_GT
  // then reports it.
  deepest = std::stoi("0" + c.ReadLine());
  return c;
}

TEST_F(People, SessionPersonIsTheOneFurthestOut) {
  // The console alone would give Bob, so Alice in the result shows that the walk went past 1600 to
  // 1500.
  ConsoleOwner(1600);
  pid_t deepest = 0;
  Child chain = PersonChain(3, deepest);
  ASSERT_GT(deepest, 0);
  Override self(SelfPID, [&] { return static_cast<uint32_t>(deepest); });
  EXPECT_EQ(Current().value_or(UserInfo{}).Name, "qvlalice");

  // A chain longer than 64 ends the walk before it reaches anyone.
  pid_t far = 0;
  Child long_chain = PersonChain(70, far);
  ASSERT_GT(far, 0);
  Override self_far(SelfPID, [&] { return static_cast<uint32_t>(far); });
  EXPECT_EQ(Current().value_or(UserInfo{}).Name, "qvlbob");  // the console user, next in line
}

TEST_F(People, LookingAccountsUp) {
  auto root = Lookup("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->SID, "0");
  EXPECT_EQ(Lookup("0").value_or(UserInfo{}).Name, "root");
  EXPECT_EQ(Lookup("1600").value_or(UserInfo{}).Profile, Home("bob"));

  auto unknown = ByName(" /nobody-here/ ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "nobody-here: no such account");
  // Lookup takes the text as it is, so the blank makes it another name; ByName below strips it.
  auto raw = Lookup(" qvlalice");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "no such account");
  EXPECT_EQ(ByName(" qvlalice/").value_or(UserInfo{}).SID, "1500");

  const std::string gone = fmt::format("qvlgone has no home folder ({})", Home("gone"));
  EXPECT_EQ(ByName("qvlgone").error().Text(), gone);
  EXPECT_EQ(Lookup("qvlgone").error().Text(), gone);
  setenv("QVL_USER", "qvlgone", 1);
  EXPECT_EQ(Current().error().Text(), gone);

  EXPECT_TRUE(Exists("qvlalice"));
  EXPECT_FALSE(Exists("qvlgone"));
  EXPECT_FALSE(Exists(""));
  EXPECT_FALSE(Exists("-x"));
  // The explicit length keeps the zero byte in the string; cut there, the text would be looked up
  // as "qvl".
  EXPECT_EQ(Lookup(std::string("qvl\0alice", 9)).error().Text(), "no such account");
}

TEST_F(People, UnderAPersonsFolders) {
  UserInfo u = *Lookup("qvlalice");
  const std::string home = Home("alice");
  EXPECT_TRUE(Under(home + "/x", u));
  EXPECT_TRUE(Under(home + "/Library/Application Support/x/y", u));
  EXPECT_FALSE(Under(home, u));
  EXPECT_FALSE(Under(home + "/", u));
  EXPECT_FALSE(Under(Home("alice2") + "/x", u));
  // Folders are compared exactly: the home's name in other letter case is
  // another folder here, not the person's.
  std::string upper = home + "/X";
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(Under(upper, u));
  EXPECT_FALSE(Under(home + "/x", UserInfo{}));
}

TEST_F(People, OwnerOfAPath) {
  EXPECT_EQ(ownerOfPath(Home("bob") + "/.ssh/id_rsa"), "1600");
  EXPECT_EQ(ownerOfPath(Home("bob") + "/../bob/x"), "1600");
  EXPECT_EQ(ownerOfPath(Home("alice") + "/x"), "");  // root owns alice's folder here
  EXPECT_EQ(ownerOfPath("relative/x"), "");
  EXPECT_EQ(ownerOfPath(""), "");
  // The parent is "/", where the walk stops before it looks at anything.
  EXPECT_EQ(ownerOfPath("/x"), "");
  // A folder owned by the account that isn't its home doesn't count.
  std::filesystem::create_directories(dir_ / "elsewhere");
  chown((dir_ / "elsewhere").c_str(), 1600, 1600);
  EXPECT_EQ(ownerOfPath(dir_ / "elsewhere/x"), "");
}

config::BaitState Bait(std::string path, std::string owner = "", Time created = Time::Unix(100),
                       std::string status = "ok") {
  config::BaitState b;
  // An empty path makes a decoy without files, the case that FillOwners and Planter pass over.
  if (!path.empty()) b.Files.push_back(config::BaitFile{.Path = std::move(path)});
  b.Owner = std::move(owner);
  b.CreatedAt = created;
  b.Status = std::move(status);
  return b;
}

TEST_F(People, FillOwnersGivesEveryDecoyItsAccount) {
  UserInfo alice = *Lookup("qvlalice");
  alice.DecoyBrowser = "brave";
  alice.Variant = "0123456789abcdef";
  alice.Names = {{"k", "v"}};
  config::State st;
  st.Baits["mine"] = Bait(Home("alice") + "/.aws/credentials");
  st.Baits["bobs"] = Bait(Home("bob") + "/.ssh/id_rsa");
  st.Baits["shared"] = Bait(dir_ / "Shared/x.txt");  // a folder root owns
  st.Baits["owned"] = Bait(Home("bob") + "/y", "1234");
  st.Baits["empty"] = Bait("");
  EXPECT_TRUE(FillOwners(st, alice));
  EXPECT_EQ(st.Baits["mine"].Owner, "1500");
  EXPECT_EQ(st.Baits["bobs"].Owner, "1600");
  EXPECT_EQ(st.Baits["shared"].Owner, "1500");
  EXPECT_EQ(st.Baits["owned"].Owner, "1234");
  EXPECT_EQ(st.Baits["empty"].Owner, "");
  // Just Bob is filed: 1500 is the protected person, and the decoy of 1234 is skipped because its
  // owner was already set.
  ASSERT_EQ(st.BaitOwners.size(), 1u);
  const UserInfo& bob = st.BaitOwners["1600"];
  EXPECT_EQ(bob.Name, "qvlbob");
  EXPECT_EQ(bob.Profile, Home("bob"));
  EXPECT_EQ(bob.DecoyBrowser, "brave");
  EXPECT_EQ(bob.Variant, "0123456789abcdef");
  EXPECT_EQ(bob.Names, alice.Names);
  EXPECT_FALSE(FillOwners(st, alice));  // nothing left to give

  // An owner that can't be looked up is filed with its ID; filed entries are
  // never refreshed; a person without an ID gives nothing to a root folder.
  config::State st2;
  st2.Baits["a"] = Bait("/srv/a");
  st2.Baits["b"] = Bait("/srv/b");
  st2.BaitOwners["1700"].Name = "kept";
  Override owner(OwnerOfPath, [](std::string_view p) { return std::string(p == "/srv/a" ? "1900" : "1700"); });
  Override lookup(LookupOwner, [](std::string_view) -> Result<UserInfo> { return Fail("no such account"); });
  EXPECT_TRUE(FillOwners(st2, alice));
  EXPECT_EQ(st2.BaitOwners["1900"].SID, "1900");
  EXPECT_EQ(st2.BaitOwners["1900"].Name, "");
  EXPECT_EQ(st2.BaitOwners["1900"].Variant, alice.Variant);
  EXPECT_EQ(st2.BaitOwners["1700"].Name, "kept");

  config::State st3;
  st3.Baits["c"] = Bait("/srv/c");
  Override none(OwnerOfPath, [](std::string_view) { return std::string(); });
  // With no owner found and an empty SID there is nothing to give, so the decoy stays without an
  // owner and the answer is false.
  EXPECT_FALSE(FillOwners(st3, UserInfo{}));
  EXPECT_EQ(st3.Baits["c"].Owner, "");
}

TEST(Planter, EarliestLiveDecoyWins) {
  config::State st;
  EXPECT_EQ(Planter(st), "");
  // The decoys a and b tie on time, and the lower owner text wins, "501" before "502". The three
  // older ones are each out for one reason: retired, no files, no owner. The last has the lowest
  // owner of all but is later, which shows that time counts first.
  const Time t = Time::Unix(1000);
  st.Baits["a"] = Bait("/a", "502", t);
  st.Baits["b"] = Bait("/b", "501", t);
  st.Baits["old-retired"] = Bait("/c", "400", Time::Unix(1), "retired");
  st.Baits["old-nofiles"] = Bait("", "401", Time::Unix(1));
  st.Baits["old-noowner"] = Bait("/d", "", Time::Unix(1));
  st.Baits["later"] = Bait("/e", "100", Time::Unix(2000));
  EXPECT_EQ(Planter(st), "501");
}

}  // namespace
}  // namespace qvl::people
