/*
 * Checks the sinkhole's text and numeric forms against each other and the pool list's place under
 * the install folder.
 */
#include "minertrap/minertrap.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "paths/paths.h"

namespace qvl::minertrap {
namespace {

TEST(Minertrap, SinkholeIsItsLoopbackAddress) {
  EXPECT_EQ(Sinkhole.String(), "127.113.118.108");
  EXPECT_TRUE(Sinkhole.IsLoopback());
  in_addr parsed{};
  ASSERT_EQ(inet_pton(AF_INET, "127.113.118.108", &parsed), 1);
  // Value has 127 in its top byte, so htonl must yield the byte order inet_pton stores.
  EXPECT_EQ(htonl(Sinkhole.Value()), parsed.s_addr);
}

TEST(Minertrap, PoolsFileSitsBesideTheInstalledProgram) {
  EXPECT_EQ(PoolsFile(), "/Library/Application Support/Brisvane/Brisvane.app/Contents/MacOS/miner-pools.txt");
  // The path follows the root at each call.
  Override root(paths::Root, [] { return std::string("/tmp/qvl-root"); });
  EXPECT_EQ(PoolsFile(), paths::InstallDir() + "/miner-pools.txt");
  EXPECT_TRUE(PoolsFile().starts_with("/tmp/qvl-root/"));
  EXPECT_TRUE(PoolsFile().ends_with("Contents/MacOS/miner-pools.txt"));
}

}  // namespace
}  // namespace qvl::minertrap
