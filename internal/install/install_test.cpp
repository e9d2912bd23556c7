#include "install/install.h"

#include <gtest/gtest.h>

namespace qvl::install {
namespace {
TEST(Words, Placeholder) { EXPECT_EQ(removedWords(0, {}, false), "0 removed"); }
}  // namespace
}  // namespace qvl::install
