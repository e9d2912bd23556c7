/*
 * Walks one file in a temporary folder through being written, read back and removed, then plants
 * contents by hand and reads those. The checks run in order and lean on what earlier ones left
 * there.
 */
#include "tour/tour.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testutil.h"

namespace qvl::tour {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;
using V = std::vector<std::string>;

TEST(Tour, WriteReadClear) {
  TempDir tmp;
  const std::string f = tmp / "welcome-tour.json";
  // The offset of 3600 seconds is why 03:04:05 is stored as 02:04:05Z.
  ASSERT_TRUE(WriteAt(f, {"updates", "phone", "nonsense"}, Time::Date(2026, 1, 2, 3, 4, 5, 0, 3600)));
  EXPECT_EQ(ReadText(f), "{\"left\":[\"phone\",\"updates\"],\"at\":\"2026-01-02T02:04:05Z\"}\n");
  struct stat st{};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LeftAt(f), (V{"phone", "updates"}));
  ASSERT_TRUE(WriteAt(f, {"updates"}, Time()));
  EXPECT_NE(access(f.c_str(), F_OK), 0);
  ASSERT_TRUE(WriteAt(f, {}, Time()));
  EXPECT_TRUE(ClearAt(f));

  WriteText(f, R"({"left":["updates"]})");
  EXPECT_EQ(LeftAt(f), V{});
  WriteText(f, R"({"left":["virozurav","virozurav","phone"]})");
  EXPECT_EQ(LeftAt(f), (V{"phone", "virozurav"}));
  ASSERT_EQ(symlink(f.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(LeftAt(tmp / "link"), V{});
  // The 25-character opening, 4072 x's and two closing characters make 4099 bytes of valid JSON
  // with a known step in it, and the list still comes back empty.
  WriteText(f, R"({"left":["phone"],"pad":")" + std::string(4097 - 25, 'x') + "\"}");
  EXPECT_EQ(LeftAt(f), V{});
  WriteText(f, "not json");
  EXPECT_EQ(LeftAt(f), V{});
}

}  // namespace
}  // namespace qvl::tour
