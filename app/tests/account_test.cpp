/*
 * Checks that oauth_providers lowercases and trims names, keeps duplicates, and drops empty items
 * and unknown names.
 */
#include "app/account.h"

#include <gtest/gtest.h>

namespace tsn {
namespace {

TEST(OauthProviders, AcceptsOnlyTheKnownNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(oauth_providers(""), V{});
  EXPECT_EQ(oauth_providers(" Google ,APPLE"), (V{"google", "apple"}));
  EXPECT_EQ(oauth_providers("google,,google,"), (V{"google", "google"}));
  // Unicode white space at the ends is trimmed, but a space inside a name rejects it.
  EXPECT_EQ(oauth_providers("\u00a0apple\u3000,github,goo gle"), V{"apple"});
}

}  // namespace
}  // namespace tsn
