#include <gtest/gtest.h>

#include "wizard/internal.h"
#include "wizard/wizard.h"

namespace qvl::wizard {
namespace {

TEST(Validators, URLs) {
  EXPECT_TRUE(validURL("https://discord.com/api/webhooks/1/abc"));
}

}  // namespace
}  // namespace qvl::wizard
