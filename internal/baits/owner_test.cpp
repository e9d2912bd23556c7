#include "baits/owner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "baits/home_test.h"
#include "base/testutil.h"

namespace qvl::baits {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

constexpr uint32_t kBob = 55555;

class Owner : public PersonHome {
 protected:
  // A file that belongs to the account.
  void Own(const std::string& path, uint32_t uid, uint32_t gid, mode_t mode) {
    chown(path.c_str(), uid, gid);
    chmod(path.c_str(), mode);
  }
};

uint32_t OwnerOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : 0xFFFFFFFF;
}

TEST_F(Owner, ControllerAndPersonIDs) {
  EXPECT_EQ(controller(root / "Gone/ann/x"), (IDs{0, 0})) << "a missing component before any owner";
  EXPECT_EQ(controller(home + "/Library/missing/x"), (IDs{kAnn, kAnnGroup}));
  EXPECT_EQ(controller(root.Path()), (IDs{0, 0}));
  EXPECT_EQ(controller("/"), (IDs{0, 0}));

  // Unknown to the user database: the group comes from the folder it controls.
  EXPECT_EQ(personIDs(home + "/x", ann), (IDs{kAnn, kAnnGroup}));
  std::filesystem::create_directories(root / "Users/bob");
  Own(root / "Users/bob", kBob, kBob, 0755);
  EXPECT_EQ(personIDs(root / "Users/bob/x", ann), (IDs{kAnn, kAnn}));
  config::UserInfo nobody;
  EXPECT_EQ(personIDs(home + "/x", nobody), (IDs{kAnn, kAnnGroup}));
  Override o(UserGroup, [](uint32_t) { return std::optional<std::string>("20"); });
  EXPECT_EQ(personIDs(root / "Users/bob/x", ann), (IDs{kAnn, 20}));
}

TEST_F(Owner, SwitchingAndRefusing) {
  uint32_t inside = 99;
  ASSERT_TRUE(asOwner(home + "/x", [&] { inside = geteuid(); }));
  EXPECT_EQ(inside, kAnn);
  ASSERT_TRUE(asOwner(root / "Users/x", [&] { inside = geteuid(); }));
  EXPECT_EQ(inside, 0u) << "a path only root controls is handled as root";

  bool ran = false;
  auto refused = asPerson(root / "Users/x", [&] { ran = true; }, config::UserInfo{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), root / "Users/x" +
                                        ": QVL won't make or remove files there with root's rights (it isn't in a "
                                        "folder of yours)");
  auto kept = asIDs(0, 0, "/Users/ann/x", [&] { ran = true; });
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Text(), "couldn't act as the owner of /Users/ann/x: the kernel kept root's rights");
  EXPECT_FALSE(ran);

  // Not root: everything runs directly; a forced switch fails with its message.
  pid_t child = fork();
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(9);
    uint32_t seen = 0;
    if (!asOwner(home + "/x", [&] { seen = geteuid(); }) || seen != 65534) _exit(1);
    if (!asPerson(home + "/x", [&] { seen = geteuid() + 1; }, ann) || seen != 65535) _exit(2);
    EffectiveUID = [] { return 0u; };
    bool ran_child = false;
    auto s = asIDs(kAnn, kAnnGroup, "/Users/ann/x", [&] { ran_child = true; });
    if (s || ran_child) _exit(3);
    _exit(s.error().Text() ==
                  "couldn't act as the owner of /Users/ann/x (operation not permitted), so nothing was changed there"
              ? 0
              : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Owner, CustomPathChecks) {
  std::filesystem::create_directories(home + "/Documents");
  Own(home + "/Documents", kAnn, kAnnGroup, 0755);
  WriteText(home + "/Documents/mine.txt", "x");
  Own(home + "/Documents/mine.txt", kAnn, kAnnGroup, 0644);
  WriteText(home + "/Documents/bobs.txt", "x");
  Own(home + "/Documents/bobs.txt", kBob, kBob, 0644);
  WriteText(home + "/Documents/twice.txt", "x");
  Own(home + "/Documents/twice.txt", kAnn, kAnnGroup, 0644);
  ASSERT_EQ(link((home + "/Documents/twice.txt").c_str(), (home + "/Documents/other-name.txt").c_str()), 0);
  ASSERT_EQ(symlink("/etc", (home + "/Elsewhere").c_str()), 0);
  ASSERT_EQ(mkfifo((home + "/Documents/pipe").c_str(), 0600), 0);

  EXPECT_EQ(*CustomPath(home + "/Documents/mine.txt", ann), home + "/Documents/mine.txt");
  EXPECT_EQ(*CustomPath(home + "//Documents/./new/deeper/x.txt", ann), home + "/Documents/new/deeper/x.txt");

  struct Case {
    std::string path, err;
    bool blocked;
  } cases[] = {
      {"Documents/x", "Documents/x isn't a full path", false},
      {home, "it isn't in your home folder (" + home + ")", false},
      {home + "/../bob/x", "it isn't in your home folder (" + home + ")", false},
      {home + "/Elsewhere/passwd", home + "/Elsewhere leads somewhere else (a link): use the place it leads to, if that's yours", true},
      {home + "/Documents/mine.txt/x", home + "/Documents/mine.txt isn't a folder", false},
      {home + "/Documents", home + "/Documents is a folder: a bait is a file", false},
      {home + "/Documents/pipe", home + "/Documents/pipe isn't an ordinary file", false},
      {home + "/Documents/bobs.txt", home + "/Documents/bobs.txt isn't yours (it belongs to user 55555)", true},
      {home + "/Documents/twice.txt",
       home + "/Documents/twice.txt leads somewhere else (a link) (it has another name: a hard link): QVL won't use it",
       true},
  };
  for (const auto& c : cases) {
    auto r = CustomPath(c.path, ann);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(Blocked(r.error()), c.blocked) << c.path;
  }
  const Error bobs = CustomPath(home + "/Documents/bobs.txt", ann).error();
  const Error twice = CustomPath(home + "/Documents/twice.txt", ann).error();
  const Error linked = CustomPath(home + "/Elsewhere/x", ann).error();
  EXPECT_EQ(BlockedWhy(&bobs), "the file was given to another owner");
  EXPECT_EQ(BlockedWhy(&twice), "the file was given a second name (a hard link)");
  EXPECT_EQ(BlockedWhy(&linked), "the file was made a link to somewhere else");
  EXPECT_EQ(BlockedWhy(nullptr), "");
  config::UserInfo homeless{.SID = "54321", .Profile = "/"};
  EXPECT_EQ(CustomPath("/x", homeless).error().Text(), "QVL doesn't know your home folder");
}

TEST_F(Owner, PrimitivesAsThePerson) {
  bfs fs{ann.SID};
  std::pair<std::string, Status> made{"", Ok()};
  ASSERT_TRUE(asPerson(home, [&] { made = fs.mkdirAll(home + "/a/b/c"); }, ann));
  EXPECT_EQ(made.first, home + "/a");
  EXPECT_TRUE(made.second);
  EXPECT_EQ(OwnerOf(home + "/a/b/c"), kAnn);
  ASSERT_TRUE(asPerson(home, [&] { made = fs.mkdirAll(home + "/a/b/c"); }, ann));
  EXPECT_EQ(made.first, "");

  Status wrote = Ok();
  ASSERT_TRUE(asPerson(home, [&] { wrote = fs.writeNew(home + "/a/new.txt", "hello"); }, ann));
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_EQ(OwnerOf(home + "/a/new.txt"), kAnn);
  EXPECT_EQ(ReadText(home + "/a/new.txt"), "hello");

  // A dangling link in the way: nothing is written through it.
  ASSERT_EQ(symlink((root / "target").c_str(), (home + "/a/dangling").c_str()), 0);
  ASSERT_TRUE(asPerson(home, [&] { wrote = fs.writeNew(home + "/a/dangling", "x"); }, ann));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(ErrnoOf(wrote.error()), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(root / "target"));
  EXPECT_TRUE(*fs.exists(home + "/a/dangling"));
  EXPECT_FALSE(*fs.exists(home + "/a/none"));
  EXPECT_TRUE(fs.plainDir(home + "/a"));
  ASSERT_EQ(symlink((home + "/a").c_str(), (home + "/dirlink").c_str()), 0);
  EXPECT_FALSE(fs.plainDir(home + "/dirlink"));

  WriteText(home + "/big", std::string(70000, 'x'));
  Own(home + "/big", kAnn, kAnnGroup, 0644);
  auto r = fs.readOwn(home + "/big", 65536);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->content);
  EXPECT_EQ(r->size, 70000);
  auto too_big = ReadAppFile(home + "/big", 65536, ann);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Text(), "bigger than QVL reads");
  EXPECT_EQ(*ReadAppFile(home + "/a/new.txt", 100, ann), "hello");
  auto link_read = fs.readOwn(home + "/dirlink", 10);
  ASSERT_FALSE(link_read);
  EXPECT_TRUE(Is(link_read.error(), ErrLink));
  EXPECT_EQ(PathOp(link_read.error()), "read");
}

TEST_F(Owner, WholeFileOperations) {
  ASSERT_TRUE(WriteNewFile(home + "/export.json", "{}", ann));
  EXPECT_EQ(OwnerOf(home + "/export.json"), kAnn);
  ASSERT_EQ(symlink((home + "/export.json").c_str(), (home + "/l").c_str()), 0);
  ASSERT_TRUE(RemoveFile(home + "/l", ann));
  EXPECT_TRUE(std::filesystem::exists(home + "/export.json")) << "the link goes, never its target";
  ASSERT_TRUE(RemoveFile(home + "/export.json", ann));
  auto gone = RemoveFile(home + "/export.json", ann);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));

  EXPECT_EQ(Downloads(ann), home + "/Downloads");
  EXPECT_EQ(Downloads(config::UserInfo{.Downloads = "/d"}), "/d");
  EXPECT_EQ(Downloads(config::UserInfo{}), "");

  WriteText(home + "/empty", "");
  Own(home + "/empty", kAnn, kAnnGroup, 0644);
  EXPECT_EQ(*HashAppFile(home + "/empty", ann), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto hl = HashAppFile(home + "/l2", ann);
  ASSERT_EQ(symlink((home + "/empty").c_str(), (home + "/l2").c_str()), 0);
  hl = HashAppFile(home + "/l2", ann);
  ASSERT_FALSE(hl);
  EXPECT_TRUE(Is(hl.error(), ErrLink));
  EXPECT_EQ(PathOp(hl.error()), "read");

  const std::optional<Time> when = AppFileChanged(home + "/empty");
  ASSERT_TRUE(when);
  EXPECT_FALSE(when->IsZero());
  EXPECT_FALSE(AppFileChanged(home + "/l2"));
}

TEST_F(Owner, RewriteReplacesWholeOrNotAtAll) {
  const std::string file = home + "/startup.js";
  WriteText(file, "original content");
  Own(file, kAnn, kAnnGroup, 0444);
  ASSERT_TRUE(RewriteAppFile(file, "repaired", ann));
  EXPECT_EQ(ReadText(file), "repaired");
  EXPECT_EQ(OwnerOf(file), kAnn);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  auto missing = RewriteAppFile(home + "/missing.js", "x", ann);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(home + "/missing.js"));

  ASSERT_EQ(symlink(file.c_str(), (home + "/link.js").c_str()), 0);
  auto linked = RewriteAppFile(home + "/link.js", "x", ann);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), ErrLink));
  EXPECT_EQ(PathOp(linked.error()), "write");

  // A write cut short (the disk is full, a size limit) leaves the old content
  // whole and nothing beside it.
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4, 4};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(RewriteAppFile(file, std::string(8192, 'n'), ann) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(file), "repaired");
  for (const auto& e : std::filesystem::directory_iterator(home))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(Owner, OpeningAFileNeverUsesRootsRights) {
  std::filesystem::create_directories(root / "shared/private");
  chmod((root / "shared").c_str(), 0755);
  chmod((root / "shared/private").c_str(), 0700);
  WriteText(root / "shared/open.txt", "readable");
  chmod((root / "shared/open.txt").c_str(), 0644);
  WriteText(root / "shared/private/secret.txt", "root only");
  chmod((root / "shared/private/secret.txt").c_str(), 0644);

  EXPECT_EQ(*ReadUserFile(root / "shared/open.txt", 4, ann), "read");
  auto denied = OpenUserFile(root / "shared/private/secret.txt", ann);
  ASSERT_FALSE(denied);
  EXPECT_EQ(ErrnoOf(denied.error()), EACCES);
  auto unknown = OpenUserFile(root / "shared/open.txt", config::UserInfo{});
  ASSERT_FALSE(unknown) << "nobody to act as: refuse rather than open as root";

  WriteText(home + "/notes.txt", "mine");
  Own(home + "/notes.txt", kAnn, kAnnGroup, 0600);
  EXPECT_EQ(*ReadUserFile(home + "/notes.txt", 100, config::UserInfo{}), "mine");
}

}  // namespace
}  // namespace qvl::baits
