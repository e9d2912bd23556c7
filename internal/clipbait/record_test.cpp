// The record file: appending through the key set's Record, finding with
// Lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/hooks.h"
#include "base/testutil.h"
#include "clipbait/clipbait.h"

namespace qvl::clipbait {
namespace {

constexpr std::string_view kSeed = "000102030405060708090a0b0c0d0e0f";
// The mixed case matters: the Lookup cases below ask for this same address in lower case and must
// still find it.
constexpr std::string_view kEth = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";

// Writes two entries under a fixed clock, checks the raw bytes of the file, then reads both
// entries back through Lookup, so writer and reader are held to the same format.
TEST(Record, AppendsLinesAndLookupFindsThem) {
  testutil::TempDir dir;
  // The clock stands at 10:11:12.987654321, 3600 seconds east of UTC. The stamps expected below
  // read 09:11:12Z, so the time is turned into UTC and the fraction is cut off; rounding would
  // have given 13 seconds.
  Override now(hooks::Now, [] { return Time::Date(2024, 3, 5, 10, 11, 12, 987654321, 3600); });
  std::vector<std::string> logged;
  // The message is formatted inside the callback because fmt::format_args only refers to the
  // caller's arguments and must not be kept after the call.
  auto keys = KeysFromSeed(kSeed, dir.Path(), [&](fmt::string_view f, fmt::format_args a) {
    logged.push_back(fmt::vformat(f, a));
  });
  ASSERT_TRUE(keys);
  const std::string btc = Address(*keys, kBitcoin, 3);
  keys->Record(kBitcoin, 3, btc);
  // This index is the largest uint64_t, so it shows that the whole unsigned range survives both
  // writing and parsing.
  keys->Record(kEthereum, 18446744073709551615u, kEth);

  const std::string path = RecordFile(dir.Path());
  EXPECT_EQ(path, dir / "clipboard-baits.txt");
  EXPECT_EQ(testutil::ReadText(path), "2024-03-05T09:11:12Z bitcoin 3 " + btc +
                                          "\n2024-03-05T09:11:12Z ethereum 18446744073709551615 " + std::string(kEth) +
                                          "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask leaves the nine permission bits: the owner may read and write, nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logged.empty());

  auto found = Lookup(dir.Path(), btc);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->coin, "bitcoin");
  EXPECT_EQ(found->index, 3u);
  EXPECT_EQ(found->at.RFC3339(), "2024-03-05T09:11:12Z");
  // The key command's check: the address made again from the looked-up coin
  // and index is the recorded one.
  EXPECT_EQ(Address(*keys, found->coin, found->index), btc);
  found = Lookup(dir.Path(), kEth);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, UINT64_MAX);
}

// The folder is never created, so opening the record file fails. Record hands nothing back here,
// which makes the log callback the only place to see the failure.
TEST(Record, OpenFailureGoesToTheLog) {
  testutil::TempDir dir;
  const std::string missing = dir / "gone";
  std::vector<std::string> logged;
  auto keys = KeysFromSeed(kSeed, missing, [&](fmt::string_view f, fmt::format_args a) {
    logged.push_back(fmt::vformat(f, a));
  });
  ASSERT_TRUE(keys);
  keys->Record(kTron, 1, "TAddr");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "clipboard bait: recording TAddr: open " + missing +
                           "/clipboard-baits.txt: no such file or directory");
  // Without a log function the failure is silent.
  auto quiet = KeysFromSeed(kSeed, missing, nullptr);
  // Nothing is asserted after this call; getting through it with a null callback is the check.
  quiet->Record(kTron, 1, "TAddr");
}

// Each row is a whole record file, the address asked for and the expected answer. In the first row
// the line with index x1 is skipped, the second line gives 42, and the tron line with 43 is never
// reached: the first valid match wins.
TEST(Lookup, Lines) {
  const std::string lower = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
  // 70 << 10 is 71680 bytes, past the 65536 of 64 KiB; the passing row further down uses 60 << 10,
  // or 61440.
  const std::string big(70 << 10, 'x');
  const struct {
    std::string name, file, ask;
    bool found;
    std::string coin;
    uint64_t index;
    std::string at;
  } cases[] = {
      {"typed in lower case, bad index skipped",
       "2024-01-01T00:00:00Z ethereum x1 " + std::string(kEth) + "\n2024-01-02T03:04:05Z ethereum 42 " +
           std::string(kEth) + "\n2024-01-03T00:00:00Z tron 43 " + std::string(kEth) + "\n",
       "  " + lower + "\t\n", true, "ethereum", 42, "2024-01-02T03:04:05Z"},
      {"five fields never match", "2024-01-01T00:00:00Z ethereum 1 " + std::string(kEth) + " extra\n",
       std::string(kEth), false},
      {"three fields never match", "ethereum 1 " + std::string(kEth) + "\n", std::string(kEth), false},
      {"runs of white space, CRLF, last line without a line feed",
       "junk\r\n\n2024-01-01T00:00:00Z\t\tbitcoin   9  1Abc\r", "1abc", true, "bitcoin", 9, "2024-01-01T00:00:00Z"},
      {"a bad time gives the zero time", "yesterday bitcoin 5 1Abc\n", "1Abc", true, "bitcoin", 5,
       "0001-01-01T00:00:00Z"},
      {"negative, signed and overflowing indexes are skipped",
       "t bitcoin -1 1Abc\nt bitcoin +2 1Abc\nt bitcoin 18446744073709551616 1Abc\nt bitcoin 0x1 1Abc\n", "1Abc",
       false},
      {"another address", "2024-01-01T00:00:00Z bitcoin 1 1Abc\n", "1Abd", false},
      {"an empty address", "2024-01-01T00:00:00Z bitcoin 1 1Abc\n", "  ", false},
      {"a line past 64 KiB ends the search", big + "\n2024-01-01T00:00:00Z bitcoin 1 1Abc\n", "1Abc", false},
      {"a long line within the limit is passed over", std::string(60 << 10, 'y') + "\nt bitcoin 1 1Abc\n", "1Abc", true,
       "bitcoin", 1, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the lines of one case out of the next.
    testutil::TempDir dir;
    testutil::WriteText(RecordFile(dir.Path()), c.file);
    const auto got = Lookup(dir.Path(), c.ask);
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    // Rows that expect no match leave coin, index and time at their empty values, so there is
    // nothing more to compare.
    if (!got) continue;
    EXPECT_EQ(got->coin, c.coin) << c.name;
    EXPECT_EQ(got->index, c.index) << c.name;
    EXPECT_EQ(got->at.RFC3339(), c.at) << c.name;
  }
}

TEST(Lookup, MissingOrUnreadableFile) {
  testutil::TempDir dir;
  // Here the folder exists without a record file; in the next check the folder itself is missing.
  EXPECT_FALSE(Lookup(dir.Path(), kEth));
  EXPECT_FALSE(Lookup(dir / "nope", kEth));
  // A folder in the file's place reads as nothing.
  ASSERT_EQ(mkdir(RecordFile(dir.Path()).c_str(), 0700), 0);
  EXPECT_FALSE(Lookup(dir.Path(), kEth));
}

}  // namespace
}  // namespace qvl::clipbait
