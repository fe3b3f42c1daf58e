#include "session/login.h"

#include <gtest/gtest.h>

#include "support/fs_helpers.h"

namespace {

TEST(ValidateEmailAddress, FollowsTheHTMLSyntaxWhole) {
  const std::string label63(63, 'a');
  const char* valid[] = {
      "a@b",
      "user@example.com",
      "first.last+tag@sub.example.co.uk",
      "!#$%&'*+/=?^_`{|}~-@example.com",
      "x@a-b.c",
      "x@1.2.3.4",
      ".dot.@example.com",
  };
  for (const char* email : valid) EXPECT_FALSE(session::ValidateEmailAddress(email)) << email;
  EXPECT_FALSE(session::ValidateEmailAddress("x@" + label63 + ".com"));

  const std::string invalid[] = {
      "",
      "user",
      "@example.com",
      "user@",
      "user@@example.com",
      "us er@example.com",
      " user@example.com",
      "user@example.com ",
      "user@-example.com",
      "user@example-.com",
      "user@example..com",
      "user@example.com.",
      "user@exa_mple.com",
      "user(x)@example.com",
      "us\"er@example.com",
      "user@example.com\n",
      "x@" + label63 + "a.com",
  };
  // Text far too long for any address is refused, not matched until the stack runs out.
  const std::string huge = std::string(200000, 'a') + "@example.com";
  const std::string longest = std::string(1024 - 12, 'a') + "@example.com";
  EXPECT_FALSE(session::ValidateEmailAddress(longest));
  EXPECT_EQ(support::TextOf(session::ValidateEmailAddress(longest + "m")), "invalid email format");
  EXPECT_EQ(support::TextOf(session::ValidateEmailAddress(huge)), "invalid email format");
  for (const auto& email : invalid) {
    EXPECT_EQ(support::TextOf(session::ValidateEmailAddress(email)), "invalid email format") << email;
  }
}

}  // namespace
