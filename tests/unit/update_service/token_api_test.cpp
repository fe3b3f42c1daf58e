// The local update service's token endpoint and bearer check, in process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <vector>

#include "auth.h"
#include "data.h"
#include "service/base64url.h"
#include "support/service.h"

namespace {

using Json = nlohmann::json;

// GoogleTest builds a new fixture for each test, so each has its own service. A changed token
// lifetime or password check therefore can't reach another test.
class TokenAPI : public ::testing::Test {
 protected:
  // The key is a parameter so that tests can send a wrong or empty one; password() and refresh()
  // below pass the service's real key.
  httplib::Result post(const std::string& body, const std::string& key) {
    httplib::Client client("127.0.0.1", svc.service->Port());
    return client.Post("/token", {{"Authorization", "Basic " + key}}, body, "application/x-www-form-urlencoded");
  }
  httplib::Result password(const std::string& user, const std::string& pw) {
    return post("grant_type=password&password=" + httplib::detail::encode_query_param(pw) +
                    "&username=" + httplib::detail::encode_query_param(user),
                svc.ClientKey());
  }
  // The token goes into the form unescaped, unlike the user name and password above, so it must
  // hold no character that has a meaning in a form.
  httplib::Result refresh(const std::string& token) {
    return post("grant_type=refresh_token&refresh_token=" + token, svc.ClientKey());
  }
  // Needs an answer that arrived and holds JSON: an empty result must not be dereferenced, and
  // parse throws on other text. A body without an error member gives an empty string, which equals
  // none of the expected codes.
  static std::string errorOf(const httplib::Result& r) { return Json::parse(r->body).value("error", ""); }

  support::LocalService svc;
};

// Logs the same user in twice and compares the grants: a second login must issue new tokens, not
// hand out the first ones again.
TEST_F(TokenAPI, PasswordGrantGivesFreshTokensEachTime) {
  auto a = password(support::LocalService::Email, support::LocalService::Password);
  auto b = password(support::LocalService::Email, support::LocalService::Password);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->status, 200);
  const Json ja = Json::parse(a->body), jb = Json::parse(b->body);
  EXPECT_EQ(ja["token_type"], "Bearer");
  EXPECT_EQ(ja["expires_in"], 3600);
  EXPECT_NE(ja["access_token"], jb["access_token"]);
  EXPECT_NE(ja["refresh_token"], jb["refresh_token"]);
  // Looks the token up in the running service's own store, which shows that it was issued for this
  // user and not merely well formed.
  EXPECT_EQ(svc.service->State().Tokens.EmailOf(ja["access_token"]), support::LocalService::Email);
  EXPECT_EQ(a->get_header_value("Cache-Control"), "no-store");
}

TEST_F(TokenAPI, RefusalsFollowOAuth) {
  struct Case {
    httplib::Result Answer;
    int Status;
    std::string Error;
  };
  // The requests are all sent while this array is being built; the loop afterwards just compares.
  // A wrong password and an unknown user share one answer. The last two send a refresh token that
  // would itself be refused with 400, yet get 401, so the client key is judged before the grant.
  Case cases[] = {
      {password(support::LocalService::Email, "wrong"), 400, "invalid_grant"},
      {password("nobody@example.com", support::LocalService::Password), 400, "invalid_grant"},
      {refresh("never-issued"), 400, "invalid_grant"},
      {post("grant_type=password&username=a%40b.c", svc.ClientKey()), 400, "invalid_request"},
      {post("grant_type=client_credentials", svc.ClientKey()), 400, "unsupported_grant_type"},
      {post("grant_type=refresh_token&refresh_token=x", "wrong-key"), 401, "invalid_client"},
      {post("grant_type=refresh_token&refresh_token=x", ""), 401, "invalid_client"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(cases[i].Answer) << i;
    EXPECT_EQ(cases[i].Answer->status, cases[i].Status) << i;
    EXPECT_EQ(errorOf(cases[i].Answer), cases[i].Error) << i;
  }
}

TEST_F(TokenAPI, RefreshTokensAreRotatedAndExpire) {
  const Json first = Json::parse(password(support::LocalService::Email, support::LocalService::Password)->body);
  // Uses up the first refresh token. The same token is then refused, while the one that came with
  // the renewal still works.
  auto renewed = refresh(first["refresh_token"]);
  ASSERT_EQ(renewed->status, 200);
  EXPECT_EQ(errorOf(refresh(first["refresh_token"])), "invalid_grant");  // used once
  const Json second = Json::parse(renewed->body);
  EXPECT_EQ(refresh(second["refresh_token"])->status, 200);

  // The second lifetime is that of refresh tokens. At 0 the token from the next login has expired
  // by the time it is sent back, so the test needs no sleep.
  svc.service->State().Tokens.SetLifetimes(3600, 0);
  const Json shortLived = Json::parse(password(support::LocalService::Email, support::LocalService::Password)->body);
  EXPECT_EQ(errorOf(refresh(shortLived["refresh_token"])), "invalid_grant");  // expired
}

// An unknown user's password is checked as a known user's would be, so
// neither the answer nor the time it takes tells who has an account.
TEST_F(TokenAPI, UnknownUserIsCheckedAgainstADecoyAndRefusedAsAWrongPassword) {
  auto& state = svc.service->State();
  // The check runs on a thread of the service while this test owns the vector, so both sides take
  // the lock.
  std::mutex mutex;
  std::vector<std::string> checked;  // the hashes each password was checked against
  // Notes the hash and then calls the real VerifySecret, so the answers are still genuine. The
  // locals are captured by reference: no login may be made once this test body has ended.
  state.CheckPassword = [&](std::string_view pw, std::string_view hash) {
    std::lock_guard lock(mutex);
    checked.emplace_back(hash);
    return updatesvc::VerifySecret(pw, hash);
  };
  // The order of these three logins fixes the indexes into checked further down: 0 is the known
  // user, 1 and 2 the unknown one.
  const auto wrong = password(support::LocalService::Email, "wrong");
  const auto unknown = password("nobody@example.com", "wrong");
  const auto unknownWithTheRealPassword = password("nobody@example.com", support::LocalService::Password);
  for (const auto* r : {&wrong, &unknown, &unknownWithTheRealPassword}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 400);
    // Body and headers are compared whole with the wrong-password answer, so even a differing
    // header would give the unknown user away.
    EXPECT_EQ((*r)->body, wrong->body);
    EXPECT_EQ((*r)->headers, wrong->headers);
  }
  EXPECT_EQ(errorOf(wrong), "invalid_grant");

  std::lock_guard lock(mutex);
  // Exactly one check per login: a skipped or an extra one would show in the response time.
  ASSERT_EQ(checked.size(), 3u);
  const std::string& userHash = checked[0];
  EXPECT_EQ(checked[1], state.UnknownUserHash);
  EXPECT_EQ(checked[2], state.UnknownUserHash);  // drawn once
  EXPECT_NE(userHash, state.UnknownUserHash);
  // Equal iteration counts make checking against the decoy cost as much as checking against the
  // user's hash.
  EXPECT_EQ(updatesvc::HashIterations(state.UnknownUserHash), updatesvc::HashIterations(userHash));
}

TEST(ServiceAuth, BearerCheckAndSignedJWTs) {
  updatesvc::TokenStore tokens;
  const auto grant = tokens.Issue("a@b.c");
  struct Case {
    std::string Header;
    bool Allowed;
  };
  // A refresh token doesn't pass as an access token, and an access token without its scheme is
  // refused too. The empty header stands for a request with no Authorization at all, as the loop
  // then sets none.
  const Case cases[] = {
      {.Header = "Bearer " + grant.AccessToken, .Allowed = true},
      {.Header = "Bearer " + grant.RefreshToken, .Allowed = false},
      {.Header = "Bearer ", .Allowed = false},
      {.Header = grant.AccessToken, .Allowed = false},
      {.Header = "", .Allowed = false},
  };
  for (const auto& [header, allowed] : cases) {
    httplib::Request req;
    if (!header.empty()) req.set_header("Authorization", header);
    httplib::Response res;
    EXPECT_EQ(updatesvc::RequireAccessToken(tokens, req, res).has_value(), allowed) << header;
    // A new httplib response has status -1, so an allowed request must leave the response
    // untouched, while a refused one gets its 401 written here.
    EXPECT_EQ(res.status, allowed ? -1 : 401) << header;
  }

  // Two signers must not accept each other's tokens, which is what the check with other shows.
  updatesvc::JWTSigner signer, other;
  const std::string jwt = signer.Sign({{"email", "a@b.c"}, {"exp", 4102444800}});
  EXPECT_EQ(signer.Verify(jwt).value()["email"], "a@b.c");
  EXPECT_FALSE(other.Verify(jwt));
  // The signature is right, but exp counts seconds since 1970, so 1 is long past and the token is
  // refused for its age alone.
  EXPECT_FALSE(signer.Verify(signer.Sign({{"email", "a@b.c"}, {"exp", 1}})));
  std::string tampered = jwt;
  // Flips one bit in the second character after the first dot, inside the payload. A compact JSON
  // object encodes to eyJ at its start, so y becomes x there and the signature no longer fits.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(signer.Verify(tampered));
}

TEST(ServiceData, SecretsAreStoredAsSaltedHashes) {
  const std::string h1 = updatesvc::HashSecret("s3cret", 1000);
  const std::string h2 = updatesvc::HashSecret("s3cret", 1000);
  // The same secret hashed twice differs because of the salt, so equal passwords can't be spotted
  // in the data.
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1.find("s3cret"), std::string::npos);
  EXPECT_TRUE(updatesvc::VerifySecret("s3cret", h1));
  // A trailing space makes another secret: nothing is trimmed. The two checks after it show that
  // an empty or plain-text stored value matches nothing, not even the very same text.
  EXPECT_FALSE(updatesvc::VerifySecret("s3cret ", h1));
  EXPECT_FALSE(updatesvc::VerifySecret("s3cret", ""));
  EXPECT_FALSE(updatesvc::VerifySecret("s3cret", "s3cret"));
}

TEST(ServiceData, DecoyHashCostsWhatTheDearestUserHashDoes) {
  const std::string cheap = updatesvc::HashSecret("a", 1000);
  const std::string dear = updatesvc::HashSecret("b", 3000);
  struct Case {
    std::vector<updatesvc::User> Users;
    int Iterations;
  };
  // The highest readable count wins: 1000 and 3000 give 3000. An unreadable hash is passed over,
  // and with no readable one left, or no users, the default applies.
  const Case cases[] = {
      {{{"a@b.c", cheap}}, 1000},
      {{{"a@b.c", cheap}, {"d@e.f", dear}}, 3000},
      {{{"a@b.c", "not a hash"}, {"d@e.f", cheap}}, 1000},
      {{}, updatesvc::DefaultHashIterations},
      {{{"a@b.c", "not a hash"}}, updatesvc::DefaultHashIterations},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string decoy = updatesvc::DecoyHash(cases[i].Users);
    EXPECT_EQ(updatesvc::HashIterations(decoy), cases[i].Iterations) << i;
    // The decoy must match no password, including the empty one and those behind the users' hashes
    // above.
    for (const auto& secret : {"", "a", "b"}) EXPECT_FALSE(updatesvc::VerifySecret(secret, decoy)) << i;
  }
  // Zero means that the hash can't be used: it is empty, plain text, has a count of 0, lacks a
  // field or names another algorithm.
  for (const auto& bad : {"", "s3cret", "pbkdf2-sha256$0$AAAA$AAAA", "pbkdf2-sha256$1000$AAAA", "md5$1000$AA$AA"}) {
    EXPECT_EQ(updatesvc::HashIterations(bad), 0) << bad;
  }
}

}  // namespace
