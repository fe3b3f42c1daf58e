/*
 * Runs session::ValidateEmailAddress over addresses it must accept and addresses it must refuse.
 * The result is false for an accepted address and otherwise holds "invalid email format", which
 * support::TextOf takes out for the comparison.
 */
#include "session/login.h"

#include <gtest/gtest.h>

#include "support/fs_helpers.h"

namespace {

TEST(ValidateEmailAddress, FollowsTheHTMLSyntaxWhole) {
  // A label of 63 characters is the longest accepted; the last invalid entry adds one more and is
  // refused.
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

  // These are std::string because a const char* ends at its first NUL: without its explicit
  // length, the entry with a NUL would shrink to "us" and be refused merely for lacking an @.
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
      std::string("us\0er@example.com", 16),
      "user@ex\xc3\xa4mple.com",
      "user@.example.com",
      "user@example.com@x",
      "x@" + label63 + "a.com",
  };
  // Very long text is matched like any other, without running out of stack.
  const std::string huge = std::string(200000, 'a') + "@example.com";
  EXPECT_FALSE(session::ValidateEmailAddress(huge));
  // The bad tail follows a long run that matches, so the refusal comes only at the very end.
  EXPECT_EQ(support::TextOf(session::ValidateEmailAddress(huge + "..")), "invalid email format");
  EXPECT_EQ(support::TextOf(session::ValidateEmailAddress(huge + " ")), "invalid email format");
  for (const auto& email : invalid) {
    EXPECT_EQ(support::TextOf(session::ValidateEmailAddress(email)), "invalid email format") << email;
  }
}

}  // namespace
