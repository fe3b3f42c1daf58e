// The local update service's server: what it keeps of the requests it
// received.
#include "server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/service.h"

namespace {

using support::LocalService;

const std::string form = "application/x-www-form-urlencoded";

// Everything a recorded request holds, for looking for a secret in it.
std::string everything(const updatesvc::SeenRequest& r) {
  std::string text = r.Method + " " + r.Path + "\n";
  for (const auto& [name, value] : r.Headers) text += name + ": " + value + "\n";
  return text + r.Body;
}

TEST(ServiceRecording, OffUnlessATestAsksForIt) {
  LocalService svc;
  httplib::Client client("127.0.0.1", svc.service->Port());
  ASSERT_TRUE(client.Get("/channels/3.0.0/default"));
  EXPECT_THROW(svc.service->Requests(), std::logic_error);
}

TEST(ServiceRecording, ALoginLeavesNoSecretInTheRecord) {
  LocalService svc({.RecordRequests = true});
  httplib::Client client("127.0.0.1", svc.service->Port());
  const httplib::Headers basic{{"Authorization", "Basic " + svc.ClientKey()}};
  const std::string passwordForm =
      "grant_type=password&password=" + httplib::detail::encode_query_param(LocalService::Password) +
      "&username=" + httplib::detail::encode_query_param(LocalService::Email);
  auto first = client.Post("/token", basic, passwordForm, form.c_str());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const auto granted = nlohmann::json::parse(first->body);
  auto second = client.Post("/token", basic,
                            "grant_type=refresh_token&refresh_token=" + granted["refresh_token"].get<std::string>(),
                            form.c_str());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200) << second->body;
  const auto renewed = nlohmann::json::parse(second->body);
  auto channel = client.Get("/channels/3.0.0/default",
                            {{"Authorization", "Bearer " + renewed["access_token"].get<std::string>()}});
  ASSERT_TRUE(channel);
  ASSERT_EQ(channel->status, 200);

  const auto seen = svc.service->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic <redacted>");
  EXPECT_EQ(seen[0].Body, "grant_type=password&password=<redacted>&username=admin%40example.com");
  EXPECT_EQ(seen[1].Body, "grant_type=refresh_token&refresh_token=<redacted>");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer <redacted>");
  const std::string secrets[] = {
      LocalService::Password,   httplib::detail::encode_query_param(LocalService::Password),
      svc.ClientKey(),          granted["access_token"],
      granted["refresh_token"], renewed["access_token"],
      renewed["refresh_token"],
  };
  for (const auto& r : seen) {
    for (const auto& secret : secrets) EXPECT_EQ(everything(r).find(secret), std::string::npos) << secret;
  }
}

TEST(ServiceRecording, SecretsAreMaskedWhereverTheyAreSent) {
  LocalService svc({.RecordRequests = true});
  httplib::Client client("127.0.0.1", svc.service->Port());
  struct Case {
    std::string ContentType;
    std::string Body;
    std::string Recorded;
  };
  const Case cases[] = {
      {form, "grant_type=password&password=pw&username=a%40b.c",
       "grant_type=password&password=<redacted>&username=a%40b.c"},
      {form, "grant_type=refresh_token&refresh_token=abc", "grant_type=refresh_token&refresh_token=<redacted>"},
      {form, "client_id=tool&client_secret=s&access_token=t&API_KEY=k&Passwd=p&scope=default",
       "client_id=tool&client_secret=<redacted>&access_token=<redacted>&API_KEY=<redacted>&Passwd=<redacted>"
       "&scope=default"},
      // That nothing was sent is no secret.
      {form, "password=&refresh_token=&username=", "password=&refresh_token=&username="},
      // A name escaped to look harmless is masked too.
      {form, "%70assword=p&a%3Db=c", "%70assword=<redacted>&a%3Db=<redacted>"},
      {form, "&&password=p&", "&&password=<redacted>&"},
      {form + "; charset=UTF-8", "password=p", "password=<redacted>"},
      {"APPLICATION/X-WWW-FORM-URLENCODED", "password=p", "password=<redacted>"},
      // Anything but a form sent to the token endpoint is kept out whole.
      {"application/json", R"({"password":"p"})", "<redacted>"},
      {"text/plain", "p", "<redacted>"},
      {"text/plain", "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Post("/token", {{"Authorization", "Basic k"}}, c.Body, c.ContentType.c_str())) << c.Body;
    EXPECT_EQ(svc.service->Requests().back().Body, c.Recorded) << c.ContentType << " " << c.Body;
  }

  const std::pair<std::string, std::string> headers[] = {
      {"Authorization", "Bearer abc"},      {"authorization", "Basic abc"}, {"Authorization", "abc"},
      {"Proxy-Authorization", "Basic abc"}, {"Cookie", "session=abc"},
  };
  const std::string expected[] = {"Bearer <redacted>", "Basic <redacted>", "<redacted>", "Basic <redacted>",
                                  "<redacted>"};
  for (size_t i = 0; i < std::size(headers); ++i) {
    ASSERT_TRUE(client.Get("/channels/3.0.0/default", {headers[i]})) << i;
    const auto seen = svc.service->Requests().back();
    EXPECT_EQ(seen.Method, "GET");
    EXPECT_EQ(seen.Path, "/channels/3.0.0/default");
    // httplib keeps the name as sent; the lookup ignores its case.
    std::string value;
    for (const auto& [name, v] : seen.Headers) {
      if (name == headers[i].first) value = v;
    }
    EXPECT_EQ(value, expected[i]) << headers[i].first << ": " << headers[i].second;
  }
  // Headers that carry no credentials stay as they came.
  ASSERT_TRUE(client.Get("/channels/3.0.0/default", {{"Accept", "application/json"}}));
  EXPECT_EQ(svc.service->Requests().back().Header("Accept"), "application/json");
}

}  // namespace
