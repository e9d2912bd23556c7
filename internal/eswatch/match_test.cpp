// The raw-byte prefilter, the program-start test and the bounded line reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "eswatch/internal.h"

namespace qvl::eswatch::detail {
namespace {

using ::testing::ElementsAre;

// Needles keep the order of the texts, and a text with a slash gives two of them: "/k" becomes /k
// and \/k.
std::vector<std::string> Forms(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> needles;
  for (auto t : texts) AddForms(needles, t);
  return needles;
}

TEST(Prefilter, JSONFormsOfAText) {
  EXPECT_EQ(JSONForm("a\"b\\c\td\x01é"), "a\\\"b\\\\c\\td\\u0001é");
  std::vector<std::string> needles;
  AddForms(needles, "/a/b");
  AddForms(needles, "plain");
  AddForms(needles, "");
  EXPECT_THAT(needles, ElementsAre("/a/b", "\\/a\\/b", "plain"));
}

TEST(Prefilter, Matches) {
  // The long path has 28 bytes, or 32 once its four slashes are escaped, so both forms fit within
  // kTailMax and sit whole in the database.
  const Prefilter m(Forms({"/Users/alice/Wallet/seed.txt", "/k"}), {});
  // This has to hold before the cases mean anything: a prefilter that could not be built reports
  // every line as a decoy line.
  ASSERT_EQ(m.Broken(), "");
  const struct {
    std::string_view line;
    bool match;
  } cases[] = {
      {R"({"file":{"path":"/Users/alice/Wallet/seed.txt"}})", true},
      {R"({"file":{"path":"\/Users\/alice\/Wallet\/seed.txt"}})", true},
      // The start of the needle first occurs where the rest doesn't follow.
      {R"({"a":"/Users/alice/Other","file":{"path":"/Users/alice/Wallet/seed.txt"}})", true},
      {R"({"file":{"path":"/Users/alice/Wallet/seed.tx"}})", false},
      {R"({"file":{"path":"/users/alice/wallet/seed.txt"}})", false},  // names are compared exactly
      // A short needle matches wherever it occurs.
      {R"({"file":{"path":"/kettle"}})", true},
      {R"({"file":{"path":"\/k"}})", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Scan(c.line).bait, c.match) << c.line;
  // With no needles the database still holds the program-start marks and the "path" key, so it
  // builds and bait stays false.
  EXPECT_FALSE(Prefilter({}, {}).Scan("anything").bait);

  // Quotes in a name are matched in their escaped form.
  EXPECT_TRUE(Prefilter(Forms({"/tmp/a\"b"}), {}).Scan(R"({"path":"/tmp/a\"b"})").bait);
}

// The whole per-line filter as the watcher runs it: one pass, then the
// second names looked up at the "path" values.
struct Passed {
  // bait covers both a decoy needle and a second name, since either one sends the line on to be
  // parsed.
  bool exec = false, bait = false, store = false;
  bool operator==(const Passed&) const = default;
};

TEST(Prefilter, LinesThatPassAndLinesThatDont) {
  const std::string seed = "/Users/ann/Wallet/seed.txt";
  const std::string feed = "/Users/ann/a\nb.txt";              // a line feed in a decoy's name
  const std::string bad = "/Users/ann/\xff\xfe.dat";            // not UTF-8
  // At 4,107 bytes this needle is far longer than kTailMax. Its tail is 32 times "n", which also
  // occurs in the near miss ending in "m"; only the comparison with the whole needle tells the two
  // apart.
  const std::string longName = "/Users/ann/" + std::string(4096, 'n');
  // The closing slash is part of the needle, which keeps a sibling such as KeychainsX from
  // matching.
  const std::string store = "/Users/ann/Library/Keychains/";
  // The last name has 4,101 bytes, beyond the table of lengths in NameSet, so it is found by
  // hashing alone.
  const NameSet aliases({"/tmp/ln", "/tmp/link\nname", "/tmp/" + std::string(4096, 'a')});
  const Prefilter f(Forms({seed, feed, bad, longName}), Forms({store}));
  ASSERT_EQ(f.Broken(), "");

  // The path goes in as raw JSON bytes, so a case must write its own escapes. Each line has two
  // "path" values, the executable's and the file's, and the look-up has to get past the first.
  const auto open = [](std::string_view pathForm) {
    return R"({"event_type":10,"process":{"executable":{"path":"/bin/cat"}},"event":{"open":{"fflag":1,"file":{"path":")" +
           std::string(pathForm) + R"("}}}})";
  };
  const auto run = [&](std::string_view line) {
    // The second names are only looked up when no decoy needle was found. The offsets in h point
    // into this same line, so both calls must be given the same bytes.
    const Hits h = f.Scan(line);
    return Passed{h.exec, h.bait || PathKnown(line, h, aliases),
                  h.store};
  };
  const Passed none, bait{.bait = true}, storeOnly{.store = true}, exec{.exec = true};
  // Twenty values and then the second name make 21, more than the 16 that Hits keeps. PathKnown
  // answers true because of the overflow, without ever reading the last value.
  std::string many = R"({"event":{)";
  for (int i = 0; i < 20; ++i) many += fmt::format(R"("f{}":{{"path":"/tmp/x{}"}},)", i, i);
  many += R"("g":{"path":"/tmp/ln"}}})";

  const struct {
    std::string name, line;
    Passed want;
  } cases[] = {
      {"decoy", open(seed), bait},
      {"decoy, slashes escaped", open("\\/Users\\/ann\\/Wallet\\/seed.txt"), bait},
      {"decoy in another case", open("/users/ann/wallet/Seed.txt"), none},
      {"decoy as a prefix of the path", open(seed + ".bak"), bait},  // the exact test after parsing drops it
      {"decoy with a line feed, escaped", open("/Users/ann/a\\nb.txt"), bait},
      {"decoy with a line feed, slashes escaped", open("\\/Users\\/ann\\/a\\nb.txt"), bait},
      {"half a name cut by a raw line feed", open("/Users/ann/a").substr(0, 80), none},
      {"decoy not UTF-8, bytes as they are", open(bad), bait},
      {"decoy not UTF-8, bytes replaced", open("/Users/ann/\xef\xbf\xbd\xef\xbf\xbd.dat"), none},
      {"other bad bytes on the line", open(seed) + "\xc3\x28\xff", bait},
      {"4,096-byte name", open(longName), bait},
      {"4,096-byte name, last byte differs", open(longName.substr(0, longName.size() - 1) + "m"), none},
      {"under a store", open(store + "login.keychain-db"), storeOnly},
      {"under a store, slashes escaped", open("\\/Users\\/ann\\/Library\\/Keychains\\/x"), storeOnly},
      {"beside a store", open("/Users/ann/Library/KeychainsX/x"), none},
      {"second name", open("/tmp/ln"), bait},
      {"second name, slashes escaped", open("\\/tmp\\/ln"), bait},
      {"second name, written in \\u escapes", open("\\u002ftmp\\u002fln"), bait},
      {"second name with a line feed", open("/tmp/link\\nname"), bait},
      {"4,096-byte second name", open("/tmp/" + std::string(4096, 'a')), bait},
      {"second name as a prefix", open("/tmp/lnx"), none},
      {"second name before an escaped quote", open("/tmp/ln\\\""), none},
      {"second name ending in a backslash", open("/tmp/ln\\\\"), none},
      {"second name outside a path value", R"({"event":{"link":{"target_filename":"/tmp/ln"}}})", none},
      {"path value cut off at the line's end", R"({"file":{"path":"/tmp/ln)", none},
      {"more path values than are looked at", many, bait},
      {"program start", R"({"event_type":9,"event":{"exec":{}}})", exec},
      {"program start mark inside a name", open("\\\"event_type\\\":9,"), none},
      {"nothing watched", open("/usr/lib/libc.so.6"), none},
      {"empty", "", none},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.want) << c.name;
}

TEST(Prefilter, UnescapesJSONStrings) {
  // The surrogate pair d83d, de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which is the
  // four UTF-8 bytes expected at the end.
  EXPECT_EQ(Unescape(R"(a\/b\"c\\d\n\u00e9\ud83d\ude00)"), "a/b\"c\\d\né\xf0\x9f\x98\x80");
  // In order: a backslash with nothing after it, an unknown escape, too few hex digits, a digit
  // that isn't hex, a high surrogate alone, a low one alone, and a high one followed by an
  // ordinary character.
  for (std::string_view bad : {R"(\)", R"(\x)", R"(\u12)", R"(\u12g4)", R"(\ud83d)", R"(\ude00)", R"(\ud83d\u0041)"})
    EXPECT_FALSE(Unescape(bad)) << bad;
}

TEST(Prefilter, ProgramStarts) {
  EXPECT_TRUE(IsExecLine(R"({"event_type":9,"x":1})"));
  EXPECT_TRUE(IsExecLine(R"({"x":1,"event_type":9})"));
  // The byte after the 9 must be a comma or a closing brace, which keeps 90 from counting as 9.
  EXPECT_FALSE(IsExecLine(R"({"event_type":90,"x":1})"));
  // The test compares bytes and doesn't read JSON, so a space after the colon is enough to miss.
  EXPECT_FALSE(IsExecLine(R"({"event_type": 9,"x":1})"));
  // Inside a text the quotes are escaped, so a name can't pose as one.
  EXPECT_FALSE(IsExecLine(R"({"event_type":10,"path":"\"event_type\":9,"})"));
}

TEST(LineReader, BoundsLines) {
  std::vector<std::string> got;
  const auto keep = [&](std::string_view l) { got.emplace_back(l); };
  // The limit counts the newline, so a line may hold nine bytes of text.
  LineSplitter s(10);
  s.Feed("ab", keep);
  s.Feed("c\nde", keep);
  s.Feed("f\n123456789\n", keep);  // exactly the limit, newline included
  s.Feed("0123456789", keep);      // too long: dropped to its newline
  s.Feed("ABC\nok\nlast", keep);
  // "last" has no newline and is handed on only here.
  s.Finish(keep);
  EXPECT_THAT(got, ElementsAre("abc\n", "def\n", "123456789\n", "ok\n", "last"));

  got.clear();
  LineSplitter t(4);
  t.Feed("xx\n12345678", keep);  // ends inside a line that is too long
  // The splitter is still skipping the long line, so Finish must not hand on any piece of it.
  t.Finish(keep);
  EXPECT_THAT(got, ElementsAre("xx\n"));
}

}  // namespace
}  // namespace qvl::eswatch::detail
