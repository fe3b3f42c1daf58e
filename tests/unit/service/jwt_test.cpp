/*
 * Checks that the email address is read from the middle part of a three-part token. Bad tokens end
 * the process, so those cases run in a child and compare its error output and exit status 1.
 */
#include "service/jwt.h"

#include <gtest/gtest.h>

#include "console/log.h"
#include "service/base64url.h"
#include "settings/settings.h"
#include "support/messages.h"
#include "support/run.h"

namespace {

using support::Result;

// The header and signature are fixed filler, since only the payload matters to these tests.
std::string jwtWith(const std::string& payload) {
  return service::EncodeBase64URL(R"({"alg":"HS256"})") + "." + service::EncodeBase64URL(payload) + ".c2ln";
}

TEST(DeserializeJWT, ReadsTheEmailOfThePayloadOnly) {
  EXPECT_EQ(service::DeserializeJWT(jwtWith(R"({"email":"a@b.c","exp":1,"sub":"x"})")).Email, "a@b.c");
  EXPECT_EQ(service::DeserializeJWT(jwtWith(R"({"sub":"x"})")).Email, "");
  // Header and signature are not read.
  EXPECT_EQ(service::DeserializeJWT("." + service::EncodeBase64URL(R"({"email":"e@f.g"})") + ".").Email, "e@f.g");
}

TEST(DeserializeJWT, RefusesWhatIsNoJWT) {
  settings::ContactPageURL = support::TestContactPage;
  const std::string invalid = "kavo-update: invalid JWT string to process";
  const std::string problem = support::ConnectionProblem(support::TestContactPage);
  const std::string payload = service::EncodeBase64URL(R"({"email":"a@b.c"})");
  struct Case {
    std::string JWT;
    std::string Err;
  };
  // A token needs exactly two dots. The 17-byte payload encodes to 23 characters without padding,
  // so an added "=" is reported at byte 23; "e30=" fails at byte 3 likewise. Text that decodes but
  // is not the expected JSON gives the general problem message instead.
  const Case cases[] = {
      {"a." + payload, invalid + "\n"},
      {"a." + payload + ".b.c", invalid + "\n"},
      {"", invalid + "\n"},
      {"a." + payload + "=.b", invalid + " reason: illegal base64url data at input byte 23\n"},
      {"a.e30=.b", invalid + " reason: illegal base64url data at input byte 3\n"},
      {jwtWith("not json"), problem},
      {jwtWith(R"({"email": 7})"), problem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::RunInChild([&] { service::DeserializeJWT(c.JWT); }), (Result{"", c.Err, 1})) << c.JWT;
  }
}

TEST(DeserializeJWT, DecoderMessageGoesToTheVerboseLog) {
  settings::ContactPageURL = support::TestContactPage;
  const Result r = support::RunInChild([] {
    console::EnableVerboseMode();
    service::DeserializeJWT(jwtWith("[1]"));
  });
  // Searching backwards from position 0 matches only at the start, so this is a prefix test; the
  // output after the decoder's message is left open.
  EXPECT_EQ(
      r.Err.rfind("there is an error processing the response from KAVO Update\nthe body is array, not an object\n", 0),
      0u)
      << r.Err;
  EXPECT_EQ(r.Status, 1);
}

}  // namespace
