// Finding and judging Discord startup files, on folder trees and contents
// made here (never a real app).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testutil.h"
#include "clientfix/clientfix.h"
#include "clientfix/internal.h"

namespace qvl::clientfix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The one known mod path for the table below. Its rows vary this path's letter case, slip in a dot
// part, or load a second file next to it.
const std::vector<std::string> kMods = {"/Users/ann/Library/Application Support/BetterDiscord/data/betterdiscord.asar"};

// One row of the table: `text` goes to JudgeFor, and `found` and `loads` are the verdict and load
// list it must give. A row that leaves `loads` out still checks something: that no file is listed.
struct Case {
  const char* name;
  std::string text;
  std::string found;
  std::vector<std::string> loads = {};
};

// The rows pin the order of verdicts. The stock statement alone, however quoted or spaced, is
// "stock"; absolute requires in front of it make "mod" or "loader"; blank or cut-off text is
// "empty"; other content is "injected", even a lone comment.
TEST(JudgeFor, Kinds) {
  const std::string stock(kStock);
  // Loads are expected unquoted. In the drive-letter row four backslashes in this source are two
  // in the script and one in the path listed. One unknown path beside the mod turns the whole
  // verdict to "loader", yet both paths are listed, in script order.
  const std::vector<Case> cases = {
      {"stock", stock, "stock"},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF" + stock + "\r\n\r\n\n", "stock"},
      {"comments of both kinds", "// Discord\n/* core */ " + stock + " // end\n", "stock"},
      {"double quotes", R"(module.exports = require("./core.asar");)", "stock"},
      {"no blanks, no semicolon", "module.exports=require('./core.asar')", "stock"},
      {"mixed quotes never close", R"(module.exports = require("./core.asar');)", "injected"},
      {"stock twice", stock + "\n" + stock, "injected"},
      {"statement after stock", stock + "\nrequire('/Users/x/evil.js');", "injected"},
      {"absolute loader", "require('/Users/x/evil.js');\n" + stock, "loader", {"/Users/x/evil.js"}},
      {"windows-style absolute loader", "require('C:\\\\x\\\\evil.js');\n" + stock, "loader", {"C:\\x\\evil.js"}},
      {"relative require", "require('evil.js');\n" + stock, "injected"},
      {"protocol-relative require", "require('//evil.js');\n" + stock, "injected"},
      {"mod in other case",
       "require('/users/ANN/Library/Application Support/BetterDiscord/data/betterdiscord.asar');\n" + stock, "mod",
       {"/users/ANN/Library/Application Support/BetterDiscord/data/betterdiscord.asar"}},
      {"mod with a dot part",
       "require('/Users/ann/Library/Application Support/BetterDiscord/./data/betterdiscord.asar');\n" + stock,
       "loader",
       {"/Users/ann/Library/Application Support/BetterDiscord/./data/betterdiscord.asar"}},
      {"mod and loader", "require(\"" + kMods[0] + "\");require('/tmp/x.js');" + stock, "loader",
       {kMods[0], "/tmp/x.js"}},
      {"escaped slash", "require('\\/tmp\\/x.js');" + stock, "loader", {"/tmp/x.js"}},
      {"escape other than the four", "require('/tmp/\\n.js');\n" + stock, "injected"},
      {"assignment", "var a = 1;\n" + stock, "injected"},
      {"brace", stock + "\n{}", "injected"},
      {"backquote", "`x`;\n" + stock, "injected"},
      {"braces inside a string", "require('/tmp/{`=}.js');\n" + stock, "loader", {"/tmp/{`=}.js"}},
      {"first 21 bytes", stock.substr(0, 21), "empty"},
      {"comment only", "// nothing here", "injected"},
      {"open block comment", stock + "/* x", "injected"},
      {"white space only", " \n\t\r\n", "empty"},
      {"zero bytes", "", "empty"},
      {"invalid UTF-8", "require('/tmp/\xff.js');\n" + stock, "injected"},
      {"newline in a string", "require('/tmp/\\\n.js');\n" + stock, "injected"},
  };
  for (const auto& c : cases) {
    const Judgement j = JudgeFor(c.text, kMods);
    EXPECT_EQ(j.Found, c.found) << c.name;
    EXPECT_EQ(j.Loads, c.loads) << c.name;
    // The mod is named just for the verdict "mod". The row "mod and loader" loads the mod as well,
    // but its Mod must stay empty.
    EXPECT_EQ(j.Mod, c.found == "mod" ? "BetterDiscord" : "") << c.name;
  }
  // Without the person's mod list the mod is an unknown loader.
  EXPECT_EQ(JudgeFor("require('" + kMods[0] + "');" + stock, {}).Found, "loader");
}

TEST(JudgeFor, Links) {
  // The first address stands here twice and must be listed once. Discord's own addresses are left
  // out, except the webhook, and discord.community counts as a foreign host although it begins
  // like Discord's.
  const std::string code =
      "fetch('https://a.example/1');fetch(\"http://b.example:8080/x?y=1\");"
      "new WebSocket('wss://c.example');fetch('https://a.example/1');"
      "fetch('https://discord.com/api/v9/users/@me');fetch('https://canary.discordapp.com:443/x');"
      "fetch('https://discord.com/api/webhooks/1/abc');fetch('https://discord.community/x');"
      "fetch('HTTPS://D.EXAMPLE/');fetch('ws://e.example/');fetch('https://f.example/');";
  const Judgement j = JudgeFor(code, {});
  EXPECT_EQ(j.Found, "injected");
  EXPECT_THAT(j.Links, ElementsAre("https://a.example/1", "http://b.example:8080/x?y=1", "wss://c.example",
                                   "https://discord.com/api/webhooks/1/abc", "https://discord.community/x"));
  // An address that follows directly on a letter isn't taken as one.
  EXPECT_THAT(JudgeFor("xhttps://a.example/", {}).Links, IsEmpty());

  EXPECT_TRUE(detail::discordOwn("https://discord.gg/abc"));
  EXPECT_TRUE(detail::discordOwn("wss://gateway.discord.gg"));
  // A webhook address is not counted as Discord's own even on Discord's host, since whoever made
  // the webhook gets what is posted to it.
  EXPECT_FALSE(detail::discordOwn("https://discordapp.com/api/webhooks/1/x"));
  // The end of the host decides, not its beginning: this one belongs to evil.example.
  EXPECT_FALSE(detail::discordOwn("https://discord.com.evil.example/"));
}

TEST(JudgeFor, Pieces) {
  // The four escapes that unquote resolves: both quotes, the slash and the backslash. The next
  // check shows that another one, such as \x, gives no value at all.
  EXPECT_EQ(*detail::unquote(R"('a\'b\"c\/d\\e')"), R"(a'b"c/d\e)");
  EXPECT_FALSE(detail::unquote(R"('a\x')"));
  // The text is 'a\' here: the last quote is escaped, so the string has no end.
  EXPECT_FALSE(detail::unquote("'a\\'"));
  // Backslashes match slashes and letter case is ignored on both sides. The empty entry in the
  // list does no harm to the match.
  EXPECT_TRUE(detail::bdAsar("C:\\Users\\Ann\\BD.asar", {"", "c:/users/ann/bd.asar"}));
  // Path and list entry are the same text here and in the next line, and still don't match: an
  // empty part or a ".." rules a path out.
  EXPECT_FALSE(detail::bdAsar("/a//bd.asar", {"/a//bd.asar"}));
  EXPECT_FALSE(detail::bdAsar("/a/../bd.asar", {"/a/../bd.asar"}));
  // The semicolons inside the comments split nothing. Taking out the block comment leaves the
  // blanks on both its sides, hence two in "a  b", and the line end parts "c" from "f".
  auto s = detail::statements("a /* ; */ b; c // d; e\n f");
  ASSERT_TRUE(s);
  EXPECT_THAT(*s, ElementsAre("a  b", "c", "f"));
  EXPECT_FALSE(detail::statements(";;\n"));
  // The SHA-256 of no bytes, in lower-case hex. Fix gives this same sum for a reading without data
  // or hash.
  EXPECT_EQ(Sum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Find, Layout) {
  testutil::TempDir t;
  config::UserInfo ann;
  // The slash at the end is on purpose: the paths expected below have no doubled slash, so it must
  // be dropped before the folders are joined.
  ann.Profile = t.Path() + "/home/";
  const std::string sup = t.Path() + "/home/Library/Application Support";
  // Discord: a numbered core module holding the core folder.
  testutil::WriteText(sup + "/discord/0.0.300/modules/discord_desktop_core-1/discord_desktop_core/index.js", "x");
  // An older version whose module folder holds the file itself.
  testutil::WriteText(sup + "/discord/0.0.299/modules/Discord_Desktop_Core/index.js", "x");
  // Not searched: a version not beginning with a digit, a linked version, a
  // linked index.js, a folder named index.js.
  testutil::WriteText(sup + "/discord/app/modules/discord_desktop_core/index.js", "x");
  // Followed, this link would report the file of 0.0.300 a second time.
  std::filesystem::create_symlink(sup + "/discord/0.0.300", sup + "/discord/0.0.301");
  testutil::WriteText(sup + "/discordptb/1.0/modules/discord_desktop_core/real.js", "x");
  std::filesystem::create_symlink("real.js", sup + "/discordptb/1.0/modules/discord_desktop_core/index.js");
  std::filesystem::create_directories(sup + "/discorddevelopment/1.0/modules/discord_desktop_core/index.js");
  // Canary: letter case of the file differs.
  testutil::WriteText(sup + "/discordcanary/2.0/modules/discord_desktop_core-3/discord_desktop_core/INDEX.JS", "x");

  // With no lister given, Find uses ListDir on the real tree. ListDir refuses a link anywhere in a
  // path, so the temporary folder itself must be reached without one.
  const auto files = Find("darwin", nullptr, ann);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Client, "Discord");
  // Versions come in byte order, so 0.0.299 stands before 0.0.300. The path keeps the folder's
  // letter case as found on disk, and the module folder itself is used because it has no inner
  // core folder.
  EXPECT_EQ(files[0].Path, sup + "/discord/0.0.299/modules/Discord_Desktop_Core/index.js");
  EXPECT_EQ(files[1].Path, sup + "/discord/0.0.300/modules/discord_desktop_core-1/discord_desktop_core/index.js");
  // Modules is the version's modules folder, two levels above the folder that holds index.js here.
  EXPECT_EQ(files[1].Modules, sup + "/discord/0.0.300/modules");
  EXPECT_EQ(files[2].Client, "Discord Canary");
  EXPECT_EQ(files[2].Path, sup + "/discordcanary/2.0/modules/discord_desktop_core-3/discord_desktop_core/INDEX.JS");
  EXPECT_THAT(files[0].Mods, ElementsAre(t.Path() + "/home/Library/Application Support/BetterDiscord/data/betterdiscord.asar"));

  // A home reached through a link is not searched by the ordinary listing.
  std::filesystem::create_symlink(t.Path() + "/home", t.Path() + "/linked");
  // The link is in the middle of each path searched, not at its end, and the listing is refused
  // all the same.
  ann.Profile = t.Path() + "/linked";
  EXPECT_THAT(Find("darwin", nullptr, ann), IsEmpty());
  // Without a home there must be no roots at all; otherwise the search would start at a Library
  // folder outside any home.
  ann.Profile = "";
  EXPECT_THAT(Find("darwin", nullptr, ann), IsEmpty());
  EXPECT_THAT(Roots("darwin", ann), IsEmpty());
  EXPECT_THAT(ModFiles("darwin", ann), IsEmpty());
}

TEST(Find, FileTypes) {
  // The type bits a listing gives decide; a listing error answers no.
  const ReadDir list = [](const std::string& dir) -> Result<std::vector<DirEntry>> {
    if (dir == "/bad") return Fail(Error::New("no"));
    // The exact name belongs to a pipe and is passed over, so the entry in other letter case is
    // taken. Its type 0 means that the type isn't known, which still counts as a file.
    return std::vector<DirEntry>{{"index.js", false, S_IFIFO}, {"INDEX.js", false, 0}, {"a.js", false, S_IFLNK}};
  };
  EXPECT_FALSE(detail::hasFile(list, "/bad", "index.js"));
  EXPECT_EQ(detail::fileIn(list, "/d", "index.js"), "INDEX.js");
  EXPECT_FALSE(detail::hasFile(list, "/d", "a.js"));
}

}  // namespace
}  // namespace qvl::clientfix
