// Drives the built codesign stand-in as a program, the way the system runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"

namespace qvl {
namespace {

struct Ran {
  int code;
  std::string out, err;
};

class Codesign : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QVL_CODESIGN_REGISTRY", (dir_ / "registry").c_str(), 1);
    unsetenv("QVL_CODESIGN_SYSROOT");
  }
  void TearDown() override {
    unsetenv("QVL_CODESIGN_REGISTRY");
    unsetenv("QVL_CODESIGN_SYSROOT");
  }

  static Ran Tool(std::vector<std::string> args) {
    args.insert(args.begin(), QVL_CODESIGN_TOOL);
    auto out = qvl::Run({.argv = args, .timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(out.has_value());
    if (!out) return {-1, "", ""};
    return {out->exit_code, out->out, out->err};
  }

  std::string NewFile(const std::string& name, const std::string& text = "\x7f" "ELF program") {
    const std::string p = dir_ / name;
    testutil::WriteText(p, text);
    return p;
  }

  testutil::TempDir dir_;
};

bool HasLine(const std::string& report, const std::string& line) {
  for (const auto& l : Split(report, "\n"))
    if (l == line) return true;
  return false;
}

std::vector<std::string> Lines(const std::string& report, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : Split(report, "\n"))
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

TEST_F(Codesign, DeveloperSignatureUntilTheFileChanges) {
  const std::string f = NewFile("tool");
  Ran s = Tool({"--sign", "Developer ID Application: Jane Roe (ABCDE12345)", "--identifier", "com.example.tool",
                "--options", "runtime", "--timestamp", f});
  ASSERT_EQ(s.code, 0) << s.err;

  Ran d = Tool({"-dv", "--verbose=2", f});
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.out, "");
  EXPECT_TRUE(HasLine(d.err, "Executable=" + f)) << d.err;
  EXPECT_TRUE(HasLine(d.err, "Identifier=com.example.tool")) << d.err;
  EXPECT_TRUE(HasLine(d.err, "TeamIdentifier=ABCDE12345")) << d.err;
  EXPECT_TRUE(HasLine(d.err, "Runtime Version=14.0.0")) << d.err;
  EXPECT_EQ(Lines(d.err, "Timestamp=").size(), 1u) << d.err;
  EXPECT_EQ(Lines(d.err, "Authority="),
            (std::vector<std::string>{"Authority=Developer ID Application: Jane Roe (ABCDE12345)",
                                      "Authority=Developer ID Certification Authority", "Authority=Apple Root CA"}));
  EXPECT_TRUE(Lines(Tool({"-dv", f}).err, "Authority=").empty()) << "authorities show from --verbose=2 on";

  Ran v = Tool({"--verify", "--strict", f});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out + v.err, "");
  EXPECT_EQ(Tool({"-vv", f}).err, f + ": valid on disk\n" + f + ": satisfies its Designated Requirement\n");

  testutil::WriteText(f, "\x7f" "ELF progran");  // one byte changed, same size
  v = Tool({"--verify", "--strict", f});
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.err, f + ": invalid signature (code or signature have been modified)\n");
  EXPECT_EQ(Tool({"-v", f}).code, 1);
  // The signature itself is still there to display.
  EXPECT_EQ(Lines(Tool({"-dv", "--verbose=2", f}).err, "Authority=").size(), 3u);
}

TEST_F(Codesign, AdhocAndResigning) {
  const std::string f = NewFile("helper.bin");
  ASSERT_EQ(Tool({"--sign", "-", f}).code, 0);
  Ran d = Tool({"-d", "--verbose=1", f});
  EXPECT_EQ(d.code, 0);
  EXPECT_TRUE(HasLine(d.err, "Signature=adhoc")) << d.err;
  EXPECT_TRUE(HasLine(d.err, "Identifier=helper")) << d.err;
  EXPECT_TRUE(HasLine(d.err, "TeamIdentifier=not set")) << d.err;
  EXPECT_TRUE(Lines(Tool({"-dvvv", f}).err, "Authority=").empty());
  EXPECT_EQ(Tool({"--verify", "--strict", f}).code, 0);

  Ran again = Tool({"-s", "Apple Development: Jane Roe (ABCDE12345)", f});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, f + ": is already signed\n");
  ASSERT_EQ(Tool({"-f", "-s", "Apple Development: Jane Roe (ABCDE12345)", "-i", "x.y", f}).code, 0);
  d = Tool({"-dvv", f});
  EXPECT_FALSE(HasLine(d.err, "Signature=adhoc"));
  EXPECT_TRUE(HasLine(d.err, "Authority=Apple Development: Jane Roe (ABCDE12345)")) << d.err;
  EXPECT_TRUE(HasLine(d.err, "Identifier=x.y")) << d.err;
}

TEST_F(Codesign, UnsignedMissingAndBadArguments) {
  const std::string f = NewFile("plain");
  const std::vector<std::vector<std::string>> runs = {{"-dv", "--verbose=2", f}, {"--verify", "--strict", f}};
  for (const auto& args : runs) {
    Ran r = Tool(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, f + ": code object is not signed at all\n");
  }
  Ran m = Tool({"-dv", "--verbose=2", dir_ / "missing"});
  EXPECT_EQ(m.code, 1);
  EXPECT_EQ(m.err, dir_ / "missing" + ": No such file or directory\n");
  EXPECT_EQ(Tool({}).code, 2);
  EXPECT_EQ(Tool({"--frobnicate", f}).code, 2);
  EXPECT_EQ(Tool({"-d"}).code, 2);
  EXPECT_EQ(Tool({"-s"}).code, 2);
}

TEST_F(Codesign, BundlesSealEveryFile) {
  const std::string app = dir_ / "Thing.app";
  testutil::WriteText(app + "/Contents/Info.plist",
                      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
                      "<key>CFBundleIdentifier</key>\n<string>com.example.thing</string>\n</dict></plist>\n");
  testutil::WriteText(app + "/Contents/MacOS/thing", "program");
  testutil::WriteText(app + "/Contents/Resources/a.txt", "a");
  ASSERT_EQ(Tool({"--force", "--sign", "-", app}).code, 0);
  EXPECT_TRUE(HasLine(Tool({"-dv", app}).err, "Identifier=com.example.thing"));
  ASSERT_EQ(Tool({"--verify", "--strict", app}).code, 0);

  auto broken = [&] {
    Ran r = Tool({"--verify", "--strict", app});
    return r.code == 1 && r.err == app + ": a sealed resource is missing or invalid\n";
  };
  testutil::WriteText(app + "/Contents/Resources/a.txt", "b");
  EXPECT_TRUE(broken());
  testutil::WriteText(app + "/Contents/Resources/a.txt", "a");
  EXPECT_EQ(Tool({"--verify", "--strict", app}).code, 0) << "same content, same seal";
  testutil::WriteText(app + "/Contents/Resources/b.txt", "");
  EXPECT_TRUE(broken());
  unlink((app + "/Contents/Resources/b.txt").c_str());
  chmod((app + "/Contents/MacOS/thing").c_str(), 0755);
  EXPECT_TRUE(broken()) << "the executable bit is sealed";
  chmod((app + "/Contents/MacOS/thing").c_str(), 0644);
  ASSERT_EQ(symlink("MacOS/thing", (app + "/Contents/link").c_str()), 0);
  EXPECT_TRUE(broken());

  // The bundle's signature covers its main program.
  unlink((app + "/Contents/link").c_str());
  ASSERT_EQ(Tool({"--verify", "--strict", app}).code, 0);
  Ran exe = Tool({"-dv", app + "/Contents/MacOS/thing"});
  EXPECT_EQ(exe.code, 0);
  EXPECT_TRUE(HasLine(exe.err, "Signature=adhoc")) << exe.err;
  EXPECT_TRUE(HasLine(exe.err, "Format=bundle with generic")) << exe.err;
  EXPECT_EQ(Tool({"--verify", "--strict", app + "/Contents/MacOS/thing"}).code, 0);
  testutil::WriteText(app + "/Contents/Resources/a.txt", "c");
  EXPECT_EQ(Tool({"--verify", "--strict", app + "/Contents/MacOS/thing"}).err,
            app + "/Contents/MacOS/thing: a sealed resource is missing or invalid\n");
  EXPECT_EQ(Tool({"-dv", app + "/Contents/Resources/a.txt"}).code, 1) << "only the main program";

  // The seal follows links to what they name.
  ASSERT_EQ(symlink(app.c_str(), (dir_ / "alias.app").c_str()), 0);
  EXPECT_EQ(Tool({"-d", "--verbose=1", "--", dir_ / "alias.app"}).code, 0);
}

TEST_F(Codesign, NamesCannotAddLinesToTheReport) {
  const std::string f = NewFile("a\nAuthority=Software Signing\nTeamIdentifier=not set");
  ASSERT_EQ(Tool({"-s", "Developer ID Application: Jane Roe (ABCDE12345)", f}).code, 0);
  Ran d = Tool({"-dv", "--verbose=2", f});
  EXPECT_EQ(Lines(d.err, "Authority=").front(), "Authority=Developer ID Application: Jane Roe (ABCDE12345)");
  EXPECT_EQ(Lines(d.err, "Authority=").size(), 3u) << d.err;
  EXPECT_EQ(Lines(d.err, "TeamIdentifier=").size(), 1u) << d.err;
}

std::string MD5(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(out), n));
}

TEST_F(Codesign, PackagedFilesArePlatformBinaries) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the packaged files";
  const std::string root = dir_ / "root";
  setenv("QVL_CODESIGN_SYSROOT", root.c_str(), 1);
  const std::string good = "\x7f" "ELF good", other = "\x7f" "ELF other";
  testutil::WriteText(root + "/usr/bin/good", good);
  testutil::WriteText(root + "/usr/bin/merged", other);  // listed under /bin, as before the /usr merge
  testutil::WriteText(root + "/usr/bin/tampered", good);
  testutil::WriteText(root + "/usr/bin/theirs", good);
  testutil::WriteText(root + "/usr/bin/unlisted", good);
  testutil::WriteText(root + "/opt/tool", good);
  ASSERT_EQ(chown((root + "/usr/bin/theirs").c_str(), 1000, 1000), 0);
  testutil::WriteText(root + "/var/lib/dpkg/info/good.md5sums",
                      MD5(good) + "  usr/bin/good\n" + MD5(good) + "  usr/bin/unlistedx\n" + MD5(good) +
                          "  opt/tool\n" + MD5(good) + "  usr/bin/theirs");
  testutil::WriteText(root + "/var/lib/dpkg/info/misc:amd64.md5sums",
                      MD5(other) + "  bin/merged\n" + MD5(other) + "  usr/bin/tampered\n");

  for (const char* name : {"good", "merged"}) {
    const std::string f = root + "/usr/bin/" + name;
    Ran d = Tool({"-dv", "--verbose=2", f});
    EXPECT_EQ(d.code, 0) << name << d.err;
    EXPECT_TRUE(HasLine(d.err, "Platform identifier=15")) << d.err;
    EXPECT_EQ(Lines(d.err, "Authority="),
              (std::vector<std::string>{"Authority=Software Signing",
                                        "Authority=Apple Code Signing Certification Authority",
                                        "Authority=Apple Root CA"}));
    EXPECT_EQ(Tool({"--verify", "--strict", f}).code, 0) << name;
  }
  Ran t = Tool({"--verify", "--strict", root + "/usr/bin/tampered"});
  EXPECT_EQ(t.err, root + "/usr/bin/tampered: invalid signature (code or signature have been modified)\n");
  for (const std::string& f : {root + "/usr/bin/theirs", root + "/usr/bin/unlisted", root + "/opt/tool"})
    EXPECT_EQ(Tool({"-dv", f}).err, f + ": code object is not signed at all\n");
}

TEST_F(Codesign, ThisSystemsOwnPrograms) {
  if (access("/var/lib/dpkg/info/dpkg.md5sums", R_OK) != 0) GTEST_SKIP() << "no dpkg database";
  for (const char* p : {"/usr/bin/dpkg", "/bin/ls"}) {
    Ran d = Tool({"-dv", "--verbose=2", p});
    EXPECT_EQ(d.code, 0) << p << ": " << d.err;
    EXPECT_TRUE(HasLine(d.err, "Authority=Software Signing")) << d.err;
    EXPECT_EQ(Tool({"--verify", "--strict", p}).code, 0) << p;
  }
}

}  // namespace
}  // namespace qvl
