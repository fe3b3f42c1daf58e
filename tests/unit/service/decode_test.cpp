/*
 * Checks how JSON bodies become typed responses, using responses built in memory instead of a
 * server. ProcessServerResponse returns an error to its caller, while ProcessResponseFromServer
 * prints the problem and ends the process, so the latter runs in a child whose output and exit
 * status are compared.
 */
#include "service/decode.h"

#include <gtest/gtest.h>

#include "service/token.h"
#include "settings/settings.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"

namespace {

using support::Result;

// Status 200 keeps the focus on the body; a test that needs a failed read sets BodyError
// afterwards.
service::Response answer(std::string body) {
  service::Response r;
  r.Status = 200;
  r.Body = std::move(body);
  return r;
}

TEST(ProcessServerResponse, DecodesKnownMembersOnly) {
  struct Case {
    const char* Body;
    service::TokenResponse Want;
  };
  // The values of Want stand in the order scope, token type, expiry, refresh token, access token.
  // A null member, like a null body, leaves the defaults in place and is no error.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"Bearer","scope":"s"})",
       {"s", "Bearer", 3600, "r", "a"}},
      {R"({"access_token":"a","unknown":{"deep":[1,2]},"other":null})", {"", "", 0, "", "a"}},
      {R"({})", {}},
      {R"({"access_token":null})", {}},
      {"null", {}},
      {" {\"expires_in\": -5}\n", {"", "", -5, "", ""}},
  };
  for (const auto& c : cases) {
    service::Response r = answer(c.Body);
    service::TokenResponse got;
    EXPECT_FALSE(service::ProcessServerResponse(r, got)) << c.Body;
    EXPECT_EQ(got.AccessToken, c.Want.AccessToken) << c.Body;
    EXPECT_EQ(got.RefreshToken, c.Want.RefreshToken) << c.Body;
    EXPECT_EQ(got.ExpiresIn, c.Want.ExpiresIn) << c.Body;
    EXPECT_EQ(got.TokenType, c.Want.TokenType) << c.Body;
    EXPECT_EQ(got.Scope, c.Want.Scope) << c.Body;
  }
}

TEST(ProcessServerResponse, ReturnsTheProcessingErrorForBadBodies) {
  // Types are not converted: "1", 1.5 and true are all refused for expires_in. Text after the
  // closing brace and a missing brace fail too.
  for (const char* body :
       {"", "<html></html>", "[]", "\"text\"", R"({"access_token":1})", R"({"expires_in":"1"})",
        R"({"expires_in":1.5})", R"({"expires_in":true})", R"({"access_token":"a"} x)", R"({"access_token":"a")"}) {
    service::Response r = answer(body);
    service::TokenResponse got;
    EXPECT_EQ(support::TextOf(service::ProcessServerResponse(r, got)),
              "there is an error processing the response from KAVO Update")
        << body;
  }
  // The same function fills the nested error object, since the target type decides which members
  // are read.
  service::Response r = answer(R"({"error":{"code":404,"message":"no such product"}})");
  service::ErrorResponse err;
  EXPECT_FALSE(service::ProcessServerResponse(r, err));
  EXPECT_EQ(err.Error.Code, 404);
  EXPECT_EQ(err.Error.Message, "no such product");
}

TEST(ProcessResponseFromServer, EndsTheRunOnBadOrUnreadableBodies) {
  settings::ContactPageURL = support::TestContactPage;
  const std::string problem = support::ConnectionProblem(support::TestContactPage);
  EXPECT_EQ(support::RunInChild([] {
              service::Response r = answer("");
              service::TokenResponse got;
              service::ProcessResponseFromServer(r, got);
            }),
            (Result{"", problem, 1}));
  // The body is broken JSON as well, but the read error decides the outcome: the connection line
  // comes before the general problem text, which stands alone for the empty body above.
  EXPECT_EQ(support::RunInChild([] {
              service::Response r = answer("{\"access_token\":\"a\"");
              r.BodyError = console::Error{"transfer closed with 20 bytes remaining to read"};
              service::TokenResponse got;
              service::ProcessResponseFromServer(r, got);
            }),
            (Result{"", support::UnableToConnect + problem, 1}));
}

}  // namespace
