/*
 * Tests the origin lookup and the property-list reader on real data: Python encodes the lists and
 * setfattr stores them on temporary files. The tests therefore need both programs and a file
 * system that takes user attributes. Damaged lists are made by changing bytes of a good one, so
 * that one check at a time is reached. The remaining tests cover the text cleaning, the order of
 * the search and the JSON form.
 */
#include "origin/origin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "origin/bplist.h"
#include "origin/tables.h"

namespace qvl::origin {
namespace {

// A binary property list made by Python's own encoder from a Python literal.
std::string Plist(const std::string& literal) {
  // The literal is pasted into the Python source, so it may be any expression, such as a range or
  // a repeated string.
  auto out = Run({.argv = {"/usr/bin/python3", "-c",
                           "import plistlib, sys\n"
                           "sys.stdout.buffer.write(plistlib.dumps(" + literal + ", fmt=plistlib.FMT_BINARY))"}});
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
  return out ? out->out : "";
}

// Sets user.<name> on the file with setfattr, the value given as hex so that
// any bytes pass.
void SetAttr(const std::string& path, std::string_view mac_name, std::string_view value) {
  auto out = Run({.argv = {"/usr/bin/setfattr", "-n", "user." + std::string(mac_name), "-v", "0x" + Hex(value), path}});
  // A failure here ends this helper but not the test that called it.
  ASSERT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
}

// GoogleTest builds a new fixture for each test, so the files of one test are not seen by another.
class OriginTest : public ::testing::Test {
 protected:
  std::string NewFile(const std::string& name) {
    std::string p = dir_ / name;
    testutil::WriteText(p, "program");
    return p;
  }
  testutil::TempDir dir_;
};

TEST_F(OriginTest, QuarantineAlone) {
  const std::string none = NewFile("none");
  EXPECT_EQ(Of(none), std::nullopt);
  EXPECT_EQ(Where(Of(none)), "");
  EXPECT_EQ(Line(Of(none), none), "");

  const std::string two = NewFile("two");
  // Two fields are too few to name a program, yet the attribute is there: an origin with nothing
  // but its path is expected.
  SetAttr(two, kQuarantine, "0081;65a1b2c3");
  auto o = Of(two);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (Origin{two, "", "", ""}));
  EXPECT_EQ(o->Where(), "the internet");

  const std::string by = NewFile("by");
  // The blanks and the tab around the third field must be gone from Via.
  SetAttr(by, kQuarantine, "0083;65a1b2c3;  Safari\t;2F1C7A4E-1B0D-4C55-9D6B-2A5E0A0F3C11");
  EXPECT_EQ(Where(Of(by)), "the internet, by Safari");
}

TEST_F(OriginTest, WhereFroms) {
  // A null url means that no origin at all is expected; an empty text means an origin with that
  // field empty. The escapes in the raw literals reach Python undecoded, and non-ASCII text is
  // encoded as UTF-16, so the emoji also tests the joining of a surrogate pair.
  struct Case {
    const char* literal;
    const char* url;
    const char* referrer;
    const char* where;
  } cases[] = {
      {R"(["https://dl.example.com/Tool.dmg", "https://example.com/download"])", "https://dl.example.com/Tool.dmg",
       "https://example.com/download", "https://dl.example.com/Tool.dmg"},
      {R"(["about:blank", "https://example.com/page"])", "", "https://example.com/page", "https://example.com/page"},
      {R"(["ABOUT:Internet", "About:Blank"])", nullptr, nullptr, nullptr},
      {R"("https://single.example/x")", "https://single.example/x", "", "https://single.example/x"},
      {R"([7, "https://after.example/a", "https://after.example/b"])", "https://after.example/a",
       "https://after.example/b", "https://after.example/a"},
      {R"(["https://\u00e9t\u00e9.example/\U0001F600"])", "https://\u00e9t\u00e9.example/\U0001F600", "",
       "https://\u00e9t\u00e9.example/\U0001F600"},
      {R"(["  https://trim.example/\t"])", "https://trim.example/", "", "https://trim.example/"},
      {R"({"url": "https://dict.example/"})", nullptr, nullptr, nullptr},
      {R"([["https://nested.example/"]])", nullptr, nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new file for each case, so that no attribute is left from the case before.
    const std::string f = NewFile("w" + std::to_string(n++));
    SetAttr(f, kWhereFroms, Plist(c.literal));
    auto o = Of(f);
    if (!c.url) {
      EXPECT_EQ(o, std::nullopt) << c.literal;
      continue;
    }
    ASSERT_TRUE(o) << c.literal;
    EXPECT_EQ(o->URL, c.url) << c.literal;
    EXPECT_EQ(o->Referrer, c.referrer) << c.literal;
    EXPECT_EQ(o->Where(), c.where) << c.literal;
    EXPECT_EQ(o->Via, "");
  }
}

TEST_F(OriginTest, BothAttributesAndLinksFollowed) {
  const std::string f = NewFile("App");
  SetAttr(f, kQuarantine, "0083;65a1b2c3;Google Chrome;");
  SetAttr(f, kWhereFroms, Plist(R"(["https://x.example/App.zip", "https://x.example/"])"));
  ASSERT_EQ(symlink(f.c_str(), (dir_ / "link").c_str()), 0);
  auto o = Of(dir_ / "link");
  ASSERT_TRUE(o);
  // File keeps the link's own path, as it was given, while the attributes come from the file it
  // points to.
  EXPECT_EQ(*o, (Origin{dir_ / "link", "https://x.example/App.zip", "https://x.example/", "Google Chrome"}));
}

TEST(OriginLimits, AttributesPastTheBufferAreNotRead) {
  // ext4 keeps no attribute values past one block; tmpfs does.
  const char* saved = getenv("TMPDIR");
  // The variable is changed just while the directory is made, then put back for the tests that
  // follow.
  setenv("TMPDIR", "/dev/shm", 1);
  testutil::TempDir dir;
  saved ? setenv("TMPDIR", saved, 1) : unsetenv("TMPDIR");
  if (dir.Path().empty()) GTEST_SKIP() << "no /dev/shm";
  const std::string f = dir / "big";
  testutil::WriteText(f, "program");

  // Makes a list of exactly the wanted size: it measures one with 8000 letters, then changes the
  // number of letters by the difference. If that one took 8070 bytes, 8192 would need 8122
  // letters. This works as long as the length fields keep their width, which the check on the size
  // confirms.
  auto sized = [](size_t want) {
    const size_t base = Plist(R"(["https://big.example/" + "a" * 8000])").size();
    const std::string plist = Plist("[\"https://big.example/\" + \"a\" * " + std::to_string(8000 + want - base) + "]");
    EXPECT_EQ(plist.size(), want);
    return plist;
  };
  const std::string fits = sized(kMaxAttr);
  // A trial under another name, so that a file system without room for such values skips the test
  // instead of failing it in SetAttr.
  auto probe = qvl::Run({.argv = {"/usr/bin/setfattr", "-n", "user.probe", "-v", "0x" + Hex(fits), f}});
  if (!probe || !probe->Success()) GTEST_SKIP() << "no large attributes on /dev/shm";
  SetAttr(f, kWhereFroms, fits);
  ASSERT_TRUE(Of(f));
  EXPECT_EQ(Of(f)->URL.size(), kMaxText + std::string_view("…").size());
  // One byte more than the buffer holds. It replaces the value that fitted, and with no quarantine
  // attribute either, nothing is left to report.
  SetAttr(f, kWhereFroms, sized(kMaxAttr + 1));
  EXPECT_EQ(Of(f), std::nullopt);
}

TEST_F(OriginTest, TextsAreCleaned) {
  // Control characters (C0 and C1), U+FFFD and invalid bytes go.
  const std::string f = NewFile("dirty");
  // The literal is split after \xff because the "a" that follows would be read as another hex
  // digit. c2 85 is the C1 control U+0085, ef bf bd is U+FFFD, and the last c3 is a lead byte
  // without its continuation.
  SetAttr(f, kQuarantine, "0083;1;\x01Saf\xff" "ari\xc2\x85\xef\xbf\xbd\x7f\xc3;x");
  EXPECT_EQ(Of(f)->Via, "Safari");

  // A UTF-16 string of nothing but unpaired surrogates cleans to nothing.
  std::string lone = Plist(R"(["\u00e9\u00e9"])");
  // The two letters in big-endian UTF-16. The length is given because the text starts with a zero
  // byte, which would otherwise end it.
  size_t at = lone.find(std::string("\x00\xe9\x00\xe9", 4));
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same length, so the list's offsets and lengths still hold.
  lone.replace(at, 4, std::string("\xdc\x00\xd8\x00", 4));  // a low surrogate, then a high one at the end
  EXPECT_EQ(plistStrings(lone), std::vector<std::string>{"\ufffd\ufffd"});
  const std::string g = NewFile("surrogate");
  SetAttr(g, kWhereFroms, lone);
  // The reader returns two U+FFFD, Clean removes both, and an empty address is not stored.
  EXPECT_EQ(Of(g), std::nullopt);

  // 400 bytes at the most, cut on a character boundary.
  EXPECT_EQ(Clean(std::string(500, 'a')), std::string(400, 'a') + "…");
  EXPECT_EQ(Clean(std::string(400, 'a')), std::string(400, 'a'));
  std::string accents = "x";
  for (int i = 0; i < 250; ++i) accents += "\u00e9";  // byte 400 falls inside a character
  // The "x" and 199 whole letters make 399 bytes; the next letter would take bytes 399 and 400.
  EXPECT_EQ(Clean(accents), accents.substr(0, 399) + "…");
  const std::string h = NewFile("long");
  SetAttr(h, kWhereFroms, Plist("[\"https://long.example/" + std::string(480, 'p') + "\"]"));
  EXPECT_EQ(Of(h)->URL, ("https://long.example/" + std::string(480, 'p')).substr(0, 400) + "…");
}

TEST_F(OriginTest, FindAndLine) {
  const std::string child = NewFile("child");
  const std::string parent = NewFile("Parent.app");
  SetAttr(parent, kQuarantine, "0083;1;Safari");
  EXPECT_EQ(Find({}), std::nullopt);
  // The empty path is passed over and child has no origin, so the search goes on to parent.
  auto o = Find({"", child, parent});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->File, parent);
  EXPECT_EQ(o->Line(child), "Downloaded from: the internet, by Safari (Parent.app)");
  // The same path in capitals counts as the same file, so no name is appended.
  EXPECT_EQ(Line(o, ToUpper(parent)), "Downloaded from: the internet, by Safari");

  // A path equal to one tried before, ignoring case, is not looked at again,
  // even where the file system tells them apart.
  const std::string lower = NewFile("tool");
  const std::string upper = NewFile("TOOL");
  SetAttr(upper, kQuarantine, "0083;1;Safari");
  // The first path has no origin but still counts as tried, which hides the second one. In the
  // other order the marked file is reached first.
  EXPECT_EQ(Find({lower, upper}), std::nullopt);
  EXPECT_EQ(Find({upper, lower})->File, upper);
}

TEST(Plist, ReadsWhatARealEncoderWrites) {
  // Ten strings go in and the first eight come out, in order.
  EXPECT_EQ(plistStrings(Plist(R"([str(i) for i in range(10)])")),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  // The nested list's "n" is missing too, as inner arrays are not entered.
  EXPECT_EQ(plistStrings(Plist(R"([1.5, True, b"data", {"k": "v"}, "s", ["n"]])")), std::vector<std::string>{"s"});
  // 300 doesn't fit in the marker's four bits, so this reads a length stored as a separate
  // integer.
  EXPECT_EQ(plistStrings(Plist(R"("x" * 300)")), std::vector<std::string>{std::string(300, 'x')});
  std::string umlauts;
  for (int i = 0; i < 20; ++i) umlauts += "\u00fc";
  // The stored length of a UTF-16 string counts units of two bytes: 20 here for 40 bytes of
  // content.
  EXPECT_EQ(plistStrings(Plist(R"(["\u00fc" * 20])")), std::vector<std::string>{umlauts});
  // 1,024 objects are read; 1,025 are too many.
  EXPECT_EQ(plistStrings(Plist(R"([str(i) for i in range(1023)])")).size(), 8u);
  // The array is an object as well: 1023 strings and the array make 1024, one more string makes
  // 1025, and then the whole list is refused.
  EXPECT_TRUE(plistStrings(Plist(R"([str(i) for i in range(1024)])")).empty());
}

// The trailer's fields, counted from the end.
constexpr size_t kOffsetSize = 26, kRefSize = 25, kCount = 24, kTop = 16, kTable = 8;

uint64_t GetBE(const std::string& d, size_t from_end) {
  uint64_t v = 0;
  for (size_t i = d.size() - from_end; i < d.size() - from_end + 8; ++i) v = (v << 8) | static_cast<uint8_t>(d[i]);
  return v;
}

void PutBE(std::string& d, size_t from_end, uint64_t v) {
  // Fills the field from its last byte to its first, taking the lowest byte of v each time.
  // Testing i before lowering it ends the loop without an unsigned i wrapping below zero.
  for (size_t i = 8; i-- > 0; v >>= 8) d[d.size() - from_end + i] = static_cast<char>(v & 0xFF);
}

TEST(Plist, HostileDataGivesNoStrings) {
  // Three objects: the array (0) and its two strings (1, 2), each offset and
  // reference one byte wide.
  const std::string good = Plist(R"(["https://a.example/", "https://b.example/"])");
  ASSERT_EQ(plistStrings(good).size(), 2u);
  // The byte edits below depend on one-byte offsets: entry i of the table is then the single byte
  // at table + i.
  ASSERT_EQ(good[good.size() - kOffsetSize], 1);
  const size_t table = GetBE(good, kTable);
  // Where object i begins.
  auto obj = [table](const std::string& d, size_t i) { return static_cast<uint8_t>(d[table + i]); };

  // Where none is false, the damage is limited to one string and the other must still be read, so
  // exactly one is expected. Damage to the trailer, the top object or the array's own length loses
  // everything. 39 bytes is one short of header plus trailer, and a table starting 33 bytes from
  // the end has room for one entry, not three. The array that holds itself has both references set
  // to 0, its own index, and must end without a string.
  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;
    bool none;  // no strings at all, else fewer than two
  } cases[] = {
      {"39 bytes", [](std::string& d) { d.resize(39); }, true},
      {"empty", [](std::string& d) { d.clear(); }, true},
      {"wrong header", [](std::string& d) { d[7] = '1'; }, true},
      {"offset size 0", [](std::string& d) { d[d.size() - kOffsetSize] = 0; }, true},
      {"offset size 9", [](std::string& d) { d[d.size() - kOffsetSize] = 9; }, true},
      {"reference size 0", [](std::string& d) { d[d.size() - kRefSize] = 0; }, true},
      {"reference size 9", [](std::string& d) { d[d.size() - kRefSize] = 9; }, true},
      {"no objects", [](std::string& d) { PutBE(d, kCount, 0); }, true},
      {"1,025 objects", [](std::string& d) { PutBE(d, kCount, 1025); }, true},
      {"2^64-1 objects", [](std::string& d) { PutBE(d, kCount, ~0ULL); }, true},
      {"top beyond the count", [](std::string& d) { PutBE(d, kTop, 3); }, true},
      {"top at 2^64-1", [](std::string& d) { PutBE(d, kTop, ~0ULL); }, true},
      {"table at the end", [](std::string& d) { PutBE(d, kTable, d.size()); }, true},
      {"table offset near 2^64", [](std::string& d) { PutBE(d, kTable, ~0ULL - 2); }, true},
      {"table runs into the trailer", [](std::string& d) { PutBE(d, kTable, d.size() - 33); }, true},
      {"object offset inside the header", [&](std::string& d) { d[table + 1] = 3; }, false},
      {"object offset at the table", [&](std::string& d) { d[table + 1] = static_cast<char>(table); }, false},
      {"top offset past the table", [&](std::string& d) { d[table] = static_cast<char>(table + 5); }, true},
      {"string length past the end",
       [&](std::string& d) { d.replace(obj(d, 1), 3, "\x5F\x13\x7F"); }, false},
      {"length marker not an integer", [&](std::string& d) { d.replace(obj(d, 1), 2, "\x5F\x20"); }, false},
      {"length of 16 bytes", [&](std::string& d) { d.replace(obj(d, 1), 2, "\x5F\x14"); }, false},
      {"array longer than the data", [&](std::string& d) { d.replace(obj(d, 0), 3, "\xAF\x13\x7F"); }, true},
      {"reference beyond the objects", [&](std::string& d) { d[obj(d, 0) + 1] = 0x7F; }, false},
      {"array holding itself", [&](std::string& d) { d[obj(d, 0) + 1] = 0, d[obj(d, 0) + 2] = 0; }, true},
      {"top is a number", [&](std::string& d) { d[obj(d, 0)] = 0x10; }, true},
  };
  for (const auto& c : cases) {
    // Each case spoils its own copy, so the damage doesn't add up.
    std::string d = good;
    c.spoil(d);
    auto got = plistStrings(d);
    if (c.none)
      EXPECT_TRUE(got.empty()) << c.what;
    else
      EXPECT_EQ(got.size(), 1u) << c.what;
  }
}

TEST(Origin, StoredForm) {
  // The empty referrer must be missing from the JSON text.
  Origin o{"/Applications/Tool.app/Contents/MacOS/Tool", "https://x.example/", "", "Safari"};
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(o), -1),
            R"({"file":"/Applications/Tool.app/Contents/MacOS/Tool","url":"https://x.example/","via":"Safari"})");
  Origin back;
  // Keys match whatever their case, and keys that are absent leave their fields empty.
  ASSERT_TRUE(jsonf::Unmarshal(R"({"FILE":"/a","Referrer":"r"})", back));
  EXPECT_EQ(back, (Origin{"/a", "", "r", ""}));
}

}  // namespace
}  // namespace qvl::origin
