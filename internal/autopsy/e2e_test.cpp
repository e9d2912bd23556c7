// A whole autopsy of a real program: as another account it opens a decoy and
// one of the person's real stores, stages a zip and a tar.gz holding copies
// of both, keeps a web address in its memory, and is frozen. Then hostile
// leftovers and places: archive names that are no text or far too long, an
// evidence root that is a link or a file, a program that exited.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "autopsy/run.h"
#include "baits/stores.h"
#include "base/files.h"
#include "base/testutil.h"
#include "base/text.h"
#include "platform/testchild.h"

namespace qvl::autopsy {
namespace {

constexpr uint32_t kNobody = 65534;
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kJq = "/usr/bin/jq";
constexpr std::string_view kID = "20240102-030405-abcd";

void own(const std::string& path) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
}

// A frozen program's world: the person's home with a decoy and a real store,
// and the folder where the program stages its loot.
struct Caught : ::testing::Test {
  testutil::TempDir tmp;
  std::string home, stage, decoy, key, evidence;
  config::UserInfo person;
  Case c;
  RunOptions o;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the program runs as another account";
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 missing";
    ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
    home = tmp.Path() + "/home";
    stage = tmp.Path() + "/stage";
    decoy = home + "/Library/Application Support/Exodus/exodus.wallet/seed.seco";
    key = home + "/.ssh/id_rsa";
    evidence = tmp.Path() + "/evidence";
    testutil::WriteText(decoy, "decoy seed: abandon abandon abandon about\n");
    testutil::WriteText(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nreal key bytes\n");
    std::filesystem::create_directories(stage);
    own(home);
    own(stage);
    person.SID = std::to_string(kNobody);
    person.Name = "nobody";
    person.Profile = home;
    person.LocalAppData = person.RoamingAppData = home + "/Library/Application Support";

    c.AlertID = kID;
    c.User = person;
    c.BaitFiles = {{decoy, "Exodus wallet"}};
    c.Stores = baits::RealStores({}, person);
    o = HostOptions(true);
    o.StagingDirs = [this](const Case&) { return std::vector<Dir>{{stage, 0}}; };
    o.StartupDirs = nullptr;
    o.EvidenceDir = evidence;
  }

  // The program, a copy of Python in a folder of its own: it drops to the
  // other account, closes what it inherited (the test runner's files would
  // be looked into as its own), runs `staging` and holds its files open.
  testutil::Child Start(const std::string& staging) {
    const std::string program = tmp.Path() + "/bin/stealer";
    std::filesystem::create_directories(tmp.Path() + "/bin");
    std::filesystem::copy_file(std::filesystem::canonical(kPython), program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const std::string script =
        "import os, signal, sys\n"
        "os.dup2(os.open(\"/dev/null\", os.O_RDWR), 2)\n"
        "os.closerange(3, 1024)\n"
        "os.setgroups([]); os.setresgid(65534, 65534, 65534); os.setresuid(65534, 65534, 65534)\n" +
        staging +
        "held = [open(sys.argv[2], \"rb\"), open(sys.argv[3], \"rb\")]\n"
        "url = \"https://collector.example/upload?victim=\" + \"q\" * int(\"48\")\n"
        "print(\"ready\", flush=True)\n"
        "while True: signal.pause()\n";
    auto child = testutil::Child::Spawn({program, "-c", script, stage, decoy, key});
    EXPECT_EQ(child.ReadLine(std::chrono::seconds(20)), "ready");
    kill(child.Pid(), SIGSTOP);
    EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcState(child.Pid()) == 'T'; }));
    c.PID = child.UPid();
    c.Image = program;
    c.Frozen = {child.UPid()};
    c.BaitAt = Now();
    return child;
  }
};

constexpr const char* kStageBoth =
    "import shutil, sys, tarfile, zipfile\n"
    "stage, decoy, key = sys.argv[1:]\n"
    "with zipfile.ZipFile(stage + \"/loot.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
    "    z.write(decoy, \"wallets/seed.seco\")\n"
    "    z.write(key, \"ssh/id_rsa\")\n"
    "with tarfile.open(stage + \"/loot.tar.gz\", \"w:gz\") as t:\n"
    "    t.add(decoy, \"wallets/seed.seco\")\n"
    "    t.add(key, \"ssh/id_rsa\")\n"
    "shutil.copy(key, stage + \"/\" + \"z\" * 250 + \"\\u00e9\" * 2)\n";

const Staged* stagedAt(const Autopsy& a, const std::string& path) {
  for (const auto& s : a.Staged)
    if (s.Path == path) return &s;
  return nullptr;
}

TEST_F(Caught, ARealProgramIsExaminedWholeAndItsEvidenceSaved) {
  auto child = Start(kStageBoth);
  const Autopsy a = autopsy::Run(c, o);

  // What it holds open, in the Part's words.
  std::map<std::string, std::string> open;
  for (const auto& f : a.OpenFiles) open[f.Path] = f.What;
  EXPECT_EQ(open[decoy], "a bait (Exodus wallet)");
  EXPECT_EQ(open[key], "a file of your SSH keys");

  // Both archives, each member labelled.
  for (const char* name : {"/loot.zip", "/loot.tar.gz"}) {
    SCOPED_TRACE(name);
    const Staged* s = stagedAt(a, stage + name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->What, "an archive of 2 files (1 baits, 1 copies of your real files)");
    std::map<std::string, std::string> members;
    for (const auto& e : s->Entries) members[e.Name] = e.What;
    EXPECT_EQ(members["wallets/seed.seco"], "a bait (Exodus wallet): fake, nothing lost");
    EXPECT_EQ(members["ssh/id_rsa"], "your SSH keys: the same bytes as your real file " + key);
  }

  // The evidence folder.
  const std::string dir = evidence + "/" + std::string(kID);
  ASSERT_EQ(a.Evidence, dir);
  EXPECT_EQ(testutil::ReadText(dir + "/README.txt"), readmeText(kID));
  const std::string image = dir + "/memory/pid-" + std::to_string(child.Pid()) + ".bin";
  EXPECT_TRUE(a.MemoryImage);
  EXPECT_NE(testutil::ReadText(image).find("https://collector.example/upload?victim=qqqq"), std::string::npos);
  EXPECT_TRUE(testutil::ReadText(dir + "/memory/pid-" + std::to_string(child.Pid()) + ".regions.txt")
                  .starts_with("# address size offset-in-pid-"));
  std::vector<std::string> staged;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/staged")) staged.push_back(e.path().filename());
  std::sort(staged.begin(), staged.end());
  // The archives, and the copy of the key under a name that had to be cut
  // to fit, on a character boundary.
  ASSERT_EQ(staged.size(), 3u);
  for (const auto& name : staged) {
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(ToValidUTF8(name), name);
  }
  EXPECT_EQ(std::count_if(staged.begin(), staged.end(), [](const std::string& n) { return n.find("-loot.") == 2; }), 2);
  const std::string sample = dir + "/program/" + baseName(c.Image) + ".sample";
  struct stat st {};
  ASSERT_EQ(stat(sample.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // never executable
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (access(kJq, X_OK) == 0) {
    auto out = qvl::Run(Command{.argv = {kJq, "-r", ".answer, (.staged | length), .evidence", dir + "/autopsy.json"}});
    ASSERT_TRUE(out && out->Success());
    EXPECT_EQ(out->out, a.Answer + "\n" + std::to_string(a.Staged.size()) + "\n" + dir + "\n");
  }
  kill(child.Pid(), SIGCONT);
}

// Hostile leftovers and a hostile place to save to: each gives its note,
// and nothing that is no text reaches the record unrepaired.
TEST_F(Caught, HostileNamesAndAnEvidenceRootThatIsALink) {
  constexpr const char* kHostile =
      "import sys, tarfile, zipfile, io\n"
      "stage = sys.argv[1]\n"
      "with zipfile.ZipFile(stage + \"/names.zip\", \"w\") as z:\n"
      "    for n in [\"ctl\\x01\\x1b[31m.txt\", \"x\" * 65000, \"ok.txt\"]:\n"
      "        z.writestr(n, b\"data\")\n"
      "with tarfile.open(stage + \"/names.tar.gz\", \"w:gz\", format=tarfile.GNU_FORMAT, encoding=\"latin-1\") as t:\n"
      "    for n in [\"y\" * 70000, \"bad\\xff\\xfe.txt\", \"ctl\\x07.txt\"]:\n"
      "        i = tarfile.TarInfo(n); i.size = 4\n"
      "        t.addfile(i, io.BytesIO(b\"data\"))\n"
      ;
  auto child = Start(kHostile);
  // A file it holds open vanishes while it is frozen.
  std::filesystem::remove(key);
  // The evidence root is a link planted by someone else: never followed.
  const std::string elsewhere = tmp.Path() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(symlink(elsewhere.c_str(), evidence.c_str()), 0);
  const Autopsy a = autopsy::Run(c, o);

  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(a.Evidence.empty());
  EXPECT_TRUE(std::any_of(a.Notes.begin(), a.Notes.end(),
                          [](const std::string& n) { return n.starts_with("Couldn't save all the evidence: "); }));
  const std::string json = MarshalAutopsy(a);
  EXPECT_EQ(ToValidUTF8(json), json);
  for (const auto& s : a.Staged) {
    EXPECT_LE(s.Path.size(), kStoredName);
    for (const auto& e : s.Entries) {
      EXPECT_LE(e.Name.size(), kStoredName);
      EXPECT_EQ(ToValidUTF8(e.Name), e.Name);
    }
  }
  const Staged* zip = stagedAt(a, stage + "/names.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->Entries.size() + static_cast<size_t>(zip->More), 3u);
  const Staged* tar = stagedAt(a, stage + "/names.tar.gz");
  ASSERT_NE(tar, nullptr);
  EXPECT_EQ(tar->Entries.size() + static_cast<size_t>(tar->More), 3u);
  EXPECT_TRUE(std::any_of(tar->Entries.begin(), tar->Entries.end(),
                          [](const ArchiveEntry& e) { return e.Name.ends_with("…"); }));
  kill(child.Pid(), SIGCONT);
}

// The program exited before it could be looked at, and the evidence root is
// a file: the run still answers, with its notes.
TEST_F(Caught, AProgramThatExitedAndAnEvidenceRootThatIsAFile) {
  auto child = Start("");
  child.Kill();
  testutil::WriteText(evidence, "not a folder");
  const Autopsy a = autopsy::Run(c, o);
  EXPECT_FALSE(a.Finished.IsZero());
  EXPECT_EQ(a.MemoryScanned, 0);
  EXPECT_TRUE(a.Evidence.empty());
  auto has = [&](std::string_view start) {
    return std::any_of(a.Notes.begin(), a.Notes.end(), [&](const std::string& n) { return n.starts_with(start); });
  };
  EXPECT_TRUE(has("Couldn't read its memory: "));
  EXPECT_TRUE(has("Not knowing when it started"));
}

}  // namespace
}  // namespace qvl::autopsy
