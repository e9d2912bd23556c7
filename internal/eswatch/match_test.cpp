// The raw-byte prefilter, the program-start test and the bounded line reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eswatch/internal.h"

namespace qvl::eswatch::detail {
namespace {

using ::testing::ElementsAre;

Matcher Of(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> needles;
  for (auto t : texts) AddForms(needles, t);
  return Matcher(std::move(needles));
}

TEST(Prefilter, JSONFormsOfAText) {
  EXPECT_EQ(JSONForm("a\"b\\c\td\x01é"), "a\\\"b\\\\c\\td\\u0001é");
  std::vector<std::string> needles;
  AddForms(needles, "/a/b");
  AddForms(needles, "plain");
  AddForms(needles, "");
  EXPECT_THAT(needles, ElementsAre("/a/b", "\\/a\\/b", "plain"));
}

TEST(Prefilter, GroupsNeedlesByAnchorInOrderOfFirstSight) {
  const Matcher m = Of({"/Users/alice/a", "/tmp/x", "/Users/alice/b"});
  ASSERT_EQ(m.groups.size(), 4u);
  EXPECT_EQ(m.groups[0].anchor, "/Users/ali");
  EXPECT_THAT(m.groups[0].rest, ElementsAre("ce/a", "ce/b"));
  EXPECT_EQ(m.groups[1].anchor, "\\/Users\\/a");
  EXPECT_THAT(m.groups[1].rest, ElementsAre("lice\\/a", "lice\\/b"));
  EXPECT_EQ(m.groups[2].anchor, "/tmp/x");
  EXPECT_THAT(m.groups[2].rest, ElementsAre(""));
  EXPECT_EQ(m.groups[3].anchor, "\\/tmp\\/x");
}

TEST(Prefilter, Matches) {
  const Matcher m = Of({"/Users/alice/Wallet/seed.txt", "/k"});
  const struct {
    std::string_view line;
    bool match;
  } cases[] = {
      {R"({"file":{"path":"/Users/alice/Wallet/seed.txt"}})", true},
      {R"({"file":{"path":"\/Users\/alice\/Wallet\/seed.txt"}})", true},
      // The anchor first occurs where no rest follows; the search goes on.
      {R"({"a":"/Users/alice/Other","file":{"path":"/Users/alice/Wallet/seed.txt"}})", true},
      {R"({"file":{"path":"/Users/alice/Wallet/seed.tx"}})", false},
      {R"({"file":{"path":"/users/alice/wallet/seed.txt"}})", false},  // lower-case forms are added by the watcher
      // A short needle is all anchor and matches wherever it occurs.
      {R"({"file":{"path":"/kettle"}})", true},
      {R"({"file":{"path":"\/k"}})", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Match(c.line), c.match) << c.line;
  EXPECT_FALSE(Matcher({}).Match("anything"));

  // Quotes in a name are matched in their escaped form.
  EXPECT_TRUE(Of({"/tmp/a\"b"}).Match(R"({"path":"/tmp/a\"b"})"));
}

TEST(Prefilter, ProgramStarts) {
  EXPECT_TRUE(IsExecLine(R"({"event_type":9,"x":1})"));
  EXPECT_TRUE(IsExecLine(R"({"x":1,"event_type":9})"));
  EXPECT_FALSE(IsExecLine(R"({"event_type":90,"x":1})"));
  EXPECT_FALSE(IsExecLine(R"({"event_type": 9,"x":1})"));
  // Inside a text the quotes are escaped, so a name can't pose as one.
  EXPECT_FALSE(IsExecLine(R"({"event_type":10,"path":"\"event_type\":9,"})"));
}

TEST(LineReader, BoundsLines) {
  std::vector<std::string> got;
  const auto keep = [&](std::string_view l) { got.emplace_back(l); };
  LineSplitter s(10);
  s.Feed("ab", keep);
  s.Feed("c\nde", keep);
  s.Feed("f\n123456789\n", keep);  // exactly the limit, newline included
  s.Feed("0123456789", keep);      // too long: dropped to its newline
  s.Feed("ABC\nok\nlast", keep);
  s.Finish(keep);
  EXPECT_THAT(got, ElementsAre("abc\n", "def\n", "123456789\n", "ok\n", "last"));

  got.clear();
  LineSplitter t(4);
  t.Feed("xx\n12345678", keep);  // ends inside a line that is too long
  t.Finish(keep);
  EXPECT_THAT(got, ElementsAre("xx\n"));
}

}  // namespace
}  // namespace qvl::eswatch::detail
