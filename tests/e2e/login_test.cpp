// Logging in through the built binary against the local update service:
// flags, prompts at a terminal, renewal of a stored login, the token
// endpoint's failures, TLS trust and proxies, and secrets kept out of sight.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_settings.h"
#include "e2e/expected.h"
#include "support/product.h"
#include "support/proxy.h"
#include "support/pty.h"
#include "support/service.h"
#include "support/tls.h"

namespace {

using support::LocalService;
using support::ReadAll;
using support::Result;
using support::TestProduct;

const std::string Email = LocalService::Email;
const std::string Pw = LocalService::Password;

// The address and password prompts both follow this line on standard error. The "Email: " prompt
// itself goes to standard output, so tests look for it in the other stream.
const std::string Ask = "Please enter your KAVO credentials to continue\n";
const std::string PasswordFor = "Password for '" + Email + "': \n";  // the line end follows the hidden input
// Ends a run whose password was refused, after the "authenticating" line. Three empty passwords
// end in the same text without a request, so it does not prove that the service was asked.
const std::string CredentialsFailure =
    e2e::KeywordLine("invalid credentials") + "Please enter valid KAVO credentials\n" +
    "If you already have a KAVO account and authentication is still failing, please report to KAVO at " +
    UPDATE_CONTACT_PAGE_URL + ".\n";
const std::string InvalidEmail = e2e::KeywordLine("invalid email format") + "Please enter a valid email address.";

// The login as read back from the config file. The strings are copies, so one value can be held
// and compared with a later state of the file.
struct StoredLogin {
  std::string Username;
  std::string Refresh;
  std::string Access;
};

// Googletest builds a new fixture for each test, so request counts start at zero and a config
// written by one test does not reach the next. Tests that need TLS or a proxy build their own
// service instead.
class Login : public ::testing::Test {
 protected:
  void SetUp() override { service.PointAt(product); }

  // Reads the file anew on each call, so the result is what the last run left on disk. A missing
  // key makes yaml-cpp throw, which fails the test, so call it only where a login should be
  // stored.
  StoredLogin stored() const {
    const YAML::Node root = YAML::LoadFile(product.ConfigPath());
    const YAML::Node repo = root["repositories"]["kavo"];
    return {root["username"].as<std::string>(), repo["refreshtoken"].as<std::string>(),
            repo["accesstoken"].as<std::string>()};
  }
  // Counts password and renewal grants alike, from the start of the service. Tests that run the
  // tool several times take the difference between two calls to get the requests of one run.
  size_t tokenRequests() const {
    size_t n = 0;
    for (const auto& r : service.service->Requests()) n += r.Path == "/token";
    return n;
  }
  // Takes the whole typing as one string. A test that must time its typing to the prompts uses
  // RunOnTerminalInTurns instead.
  Result onTerminal(const std::vector<std::string>& args, const std::string& typed) const {
    return support::RunOnTerminal(product.Binary(), args, product.RunEnv(), typed);
  }
  // A login the service issued is what the tool stored.
  void expectLoggedIn(const std::string& email) {
    // The access token is looked up in the service's own records, so a made-up token in the config
    // would not pass. Tests that plant a canned token answer compare stored() directly for that
    // reason.
    const StoredLogin now = stored();
    EXPECT_EQ(now.Username, email);
    EXPECT_EQ(service.service->State().Tokens.EmailOf(now.Access), email);
    EXPECT_FALSE(now.Refresh.empty());
    // Octal 0600 lets the owner read and write and gives group and others nothing, as the file
    // holds tokens.
    EXPECT_EQ(support::ModeOf(product.ConfigPath()), 0600u);
  }

  // Recording must be on, since tokenRequests() and the checks on headers and bodies read the
  // recorded requests.
  LocalService service{{.RecordRequests = true}};
  TestProduct product;
};

TEST_F(Login, FlagsLogInWithOneRequestAndStoreTheLogin) {
  // The status is 1 although the login works, because the run goes on and stops at the product's
  // details. The output and expectLoggedIn() show that the login succeeded; the status cannot.
  EXPECT_EQ(product.Run({"-u", Email, "-p", Pw}), (Result{"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1}));
  expectLoggedIn(Email);
  // The login, then the tool's version check and the product's details with
  // the new access token.
  const auto requests = service.service->Requests();
  // An ASSERT, not an EXPECT: the checks below index up to requests[2], which would be out of
  // range in a shorter list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer <redacted>");
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer <redacted>");
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic <redacted>");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The "@" of the address arrives form-encoded as %40. The password is recorded redacted, so this
  // shows that the field was sent, and the granted login shows that its value was right.
  EXPECT_EQ(requests[0].Body, "grant_type=password&password=<redacted>&username=admin%40example.com");
}

TEST_F(Login, FlagRefusalsLeaveConfigAsItWas) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
    size_t Requests;
  };
  // The last number is how many token requests the run may make. A missing user name or a
  // malformed address is refused locally with 0; the wrong password has to be judged by the
  // service, hence 1.
  const Case cases[] = {
      {{"-p", Pw}, "username or password cannot be empty", 0},
      {{"-u", "not-an-address", "-p", Pw}, InvalidEmail, 0},
      {{"--username=admin@-example.com"}, InvalidEmail, 0},
      {{"-u", Email, "-p", "wrong"}, e2e::Authenticating + CredentialsFailure, 1},
  };
  const std::string before = ReadAll(product.ConfigPath());
  // Running total after the previous case, so that a request made in one case is not counted again
  // in the next.
  size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(product.Run(c.Args), (Result{"", e2e::Banner + c.Err, 1})) << c.Args[0];
    EXPECT_EQ(tokenRequests() - seen, c.Requests) << c.Args[0];
    seen = tokenRequests();
    EXPECT_EQ(ReadAll(product.ConfigPath()), before);
  }
}

// A program hands the password over on standard input, out of the process
// list; the first line counts, whatever ends it.
TEST_F(Login, PasswordFromStandardInputLogsInAsTheFlagDoes) {
  // The line may end with a newline, with the end of input or with a carriage return and newline,
  // and text after the first line is ignored. A carriage return left on the password would make
  // the login fail.
  for (const std::string& input : {Pw + "\n", Pw, Pw + "\r\n", Pw + "\nnot read\n"}) {
    // Puts the config back to one without a login. With the login of the previous round still
    // stored, the tool would renew it and not use the password from standard input.
    service.PointAt(product);
    const size_t before = tokenRequests();
    EXPECT_EQ(product.Run({"-u", Email, "--password-stdin"}, input),
              (Result{"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1}))
        << input;
    EXPECT_EQ(tokenRequests() - before, 1u);
    expectLoggedIn(Email);
  }
}

// The expected output has no banner, unlike the refusals of the other flags: these checks end the
// run before it prints anything else.
TEST_F(Login, PasswordFromStandardInputRefusalsComeBeforeAnything) {
  const std::string unreadable = "unable to read the password from standard input reason: ";
  struct Case {
    std::vector<std::string> Args;
    std::string Input;
    std::string Err;
  };
  // No input at all and a bare newline give the same message. The long line has 4097 bytes before
  // its newline, one more than the 4096 allowed.
  const Case cases[] = {
      {{"-u", Email, "-p", Pw, "--password-stdin"},
       Pw + "\n",
       e2e::KeywordLine("'--password' and '--password-stdin' cannot go together: give the password one way.")},
      {{"-u", Email, "--password-stdin"}, "", e2e::KeywordLine(unreadable + "the line is empty")},
      {{"-u", Email, "--password-stdin"}, "\n", e2e::KeywordLine(unreadable + "the line is empty")},
      {{"-u", Email, "--password-stdin"},
       std::string(4097, 'x') + "\n",
       e2e::KeywordLine(unreadable + "the line is longer than 4096 bytes")},
  };
  const std::string before = ReadAll(product.ConfigPath());
  for (const auto& c : cases) {
    // A failure is labelled with the input's length, 4098 for the long line, which keeps thousands
    // of characters out of the message.
    EXPECT_EQ(product.Run(c.Args, c.Input), (Result{"", c.Err, 1})) << c.Input.size();
    EXPECT_EQ(ReadAll(product.ConfigPath()), before);
  }
  // With --json the refusal is the run's document.
  EXPECT_EQ(product.Run({"-u", Email, "--password-stdin", "--json"}, ""),
            (Result{"{\"schema\":1,\"mode\":\"update\",\"result\":\"failed\",\"product\":null,\"channel\":\"\","
                    "\"from\":null,\"to\":null,\"updates\":[],\"conflicts\":[],\"backup\":null,\"summary\":null,"
                    "\"message\":\"" +
                        unreadable + "the line is empty\"}\n",
                    e2e::KeywordLine(unreadable + "the line is empty"), 1}));
  EXPECT_EQ(ReadAll(product.ConfigPath()), before);
  // Covers the runs of the loop and the JSON run together, since no baseline is subtracted.
  EXPECT_EQ(tokenRequests(), 0u);
  // A terminal would show what is typed: it is refused before it is read.
  EXPECT_EQ(onTerminal({"-u", Email, "--password-stdin"}, Pw + "\n"),
            (Result{"",
                    e2e::KeywordLine("'--password-stdin' reads the password from a pipe or a file, not from a "
                                     "terminal: leave it out to be asked for it without echo."),
                    1}));
  EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(Login, StoredLoginIsRenewedWhateverTheFlagsAndTheRefreshTokenRotates) {
  // A pair the service really issued, so that the renewal is granted. Made-up tokens, as in the
  // tests of rejected renewals, lead to the timed-out message instead.
  const auto tokens = support::IssueTokens(service, Email);
  service.PointAt(product, Email, tokens.Refresh, tokens.Access);
  // The flags play no part while a stored login can be renewed.
  EXPECT_EQ(product.Run({"-u", "someone@example.com", "-p", "x"}), (Result{"", e2e::Banner + e2e::UnknownProduct, 1}));
  // The stored user stays the one who was logged in, not the address given with -u.
  expectLoggedIn(Email);
  const StoredLogin renewed = stored();
  EXPECT_NE(renewed.Refresh, tokens.Refresh);
  EXPECT_NE(renewed.Access, tokens.Access);
  // The first recorded request is already the renewal, so the flags were not tried before it.
  EXPECT_EQ(service.service->Requests().front().Body, "grant_type=refresh_token&refresh_token=<redacted>");

  // The spent refresh token is refused now: the session has timed out.
  service.PointAt(product, Email, tokens.Refresh, tokens.Access);
  // Taken after the spent tokens are put back. The failed run must leave even these refused tokens
  // in place. It has no terminal, so turning echo off for the password fails and the prompt stays
  // without its line end.
  const std::string before = ReadAll(product.ConfigPath());
  EXPECT_EQ(product.Run({}),
            (Result{"",
                    e2e::Banner + support::SessionTimedOut + Ask + "Password for '" + Email + "': " +
                        e2e::UnreadableInput("read password from standard input: Inappropriate ioctl for device"),
                    1}));
  EXPECT_EQ(ReadAll(product.ConfigPath()), before);
}

TEST_F(Login, TheTerminalShowsTheAddressButNeverThePassword) {
  std::string echoed;
  // The password is typed after its prompt has appeared. A terminal echoes what arrives while echo
  // is still on, so typing everything at once could show the password through no fault of the
  // tool.
  const Result r = support::RunOnTerminalInTurns(
      product.Binary(), {}, product.RunEnv(),
      {{.WaitFor = "", .Typed = Email + "\n"}, {.WaitFor = "Password for", .Typed = Pw + "\n", .EchoOff = true}},
      echoed);
  EXPECT_EQ(r, (Result{"Email: ", e2e::Banner + Ask + PasswordFor + e2e::LoggedIn + e2e::UnknownProduct, 1}));
  // Finding the address proves that the echo was captured. Without this, an empty capture would
  // let the check on the password pass.
  EXPECT_NE(echoed.find(Email), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find(Pw), std::string::npos) << echoed;
  expectLoggedIn(Email);
}

TEST_F(Login, RejectedRenewalAsksOnlyThePasswordOfTheStoredUser) {
  // Neither token was issued by the service, so the renewal is refused. The stored address is
  // still used: standard output stays empty, without an "Email: " prompt, and the password is the
  // whole typing.
  service.PointAt(product, Email, "unknown-refresh-token", "old-access-token");
  EXPECT_EQ(
      onTerminal({}, Pw + "\n"),
      (Result{"", e2e::Banner + support::SessionTimedOut + Ask + PasswordFor + e2e::LoggedIn + e2e::UnknownProduct,
              1}));
  expectLoggedIn(Email);
}

TEST_F(Login, ARefusedRenewalTakesTheFlags) {
  service.PointAt(product, Email, "unknown-refresh-token", "old-access-token");
  // The flags come into play once the renewal has been refused, and they replace the prompts: the
  // expected text goes from the timeout straight to the login.
  EXPECT_EQ(product.Run({"-u", Email, "-p", Pw}),
            (Result{"", e2e::Banner + support::SessionTimedOut + e2e::LoggedIn + e2e::UnknownProduct, 1}));
  expectLoggedIn(Email);
}

TEST_F(Login, ARenewalAnsweredWithoutARefreshTokenKeepsTheStoredOne) {
  const auto tokens = support::IssueTokens(service, Email);
  service.PointAt(product, Email, tokens.Refresh, tokens.Access);
  // The canned answer grants an access token and has no refresh_token member, which is the case
  // under test.
  service.service->SetFault("/token",
                            {200, R"({"access_token":"fresh-access","token_type":"bearer","expires_in":60})"});
  // The service never issued that access token, so it refuses the product's
  // details, which read as an unsupported product.
  EXPECT_EQ(product.Run({}),
            (Result{"",
                    e2e::Banner + e2e::AddingProduct +
                        e2e::KeywordLine("product 'store-server-5.1.0' is not supported by KAVO Update."),
                    1}));
  EXPECT_EQ(stored().Access, "fresh-access");
  // The service may keep the old refresh token valid when it sends none, so
  // the next run can still renew the login with it.
  EXPECT_EQ(stored().Refresh, tokens.Refresh);
  // From here the service answers by itself again, so it accepts the kept refresh token only if
  // that is still the one it issued.
  service.service->ClearFaults();
  const Result again = product.Run({});
  EXPECT_EQ(again.Err.find("you haven't initialized"), std::string::npos) << again.Err;
  // The token changes this time because the real service rotates it, which shows that the second
  // run did renew with the kept one.
  EXPECT_NE(stored().Refresh, tokens.Refresh);
  EXPECT_NE(stored().Refresh, "");
}

TEST_F(Login, StoredUserWithoutRefreshTokenStops) {
  // A user name without tokens is a state of its own: the run stops with a message and asks for
  // nothing, whereas a config without a user leads to the prompts.
  service.PointAt(product, Email);
  EXPECT_EQ(
      product.Run({}),
      (Result{"\n",
              e2e::Banner + e2e::KeywordLine("you haven't initialized zu-rerev updates with your KAVO credentials"),
              1}));
  EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(Login, PromptsAtTheTerminal) {
  // The empty line printed between a failed attempt and the next one. The third failure is the
  // last and is followed by the final message instead.
  const std::string tryAgain = "\n";
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Typed;
    Result Expected;
    size_t Requests;
  };
  const std::string loggedIn = e2e::LoggedIn + e2e::UnknownProduct;
  // One wrong password with another attempt to come: the service was asked, so the
  // "authenticating" line is there.
  const std::string rejected = Ask + PasswordFor + e2e::Authenticating + tryAgain;
  // One empty password with another attempt to come. It is not sent, so there is no
  // "authenticating" line.
  const std::string empty = Ask + PasswordFor + tryAgain;
  // Three attempts are allowed. After a wrong password only the password is asked again, so
  // "Email: " appears once; after an empty one the address is asked too, so three empty passwords
  // show it three times. At a terminal, the first end-of-file key after "adm" merely hands over
  // the unfinished line, and the second, with nothing pending, is read as the end of input. After
  // a complete line one is enough.
  const Case cases[] = {
      {"typed address is trimmed",
       {},
       "  " + Email + " \t\n" + Pw + "\n",
       {"Email: ", e2e::Banner + Ask + PasswordFor + loggedIn, 1},
       1},
      {"two wrong passwords, then the right one",
       {},
       Email + "\nwrong\nwrong too\n" + Pw + "\n",
       {"Email: ", e2e::Banner + rejected + rejected + Ask + PasswordFor + loggedIn, 1},
       3},
      {"three wrong passwords",
       {},
       Email + "\nwrong\nwrong\nwrong\n",
       {"Email: ", e2e::Banner + rejected + rejected + Ask + PasswordFor + e2e::Authenticating + CredentialsFailure, 1},
       3},
      {"three empty passwords ask the address each time",
       {},
       Email + "\n\n" + Email + "\n\n" + Email + "\n\n",
       {"Email: Email: Email: ", e2e::Banner + empty + empty + Ask + PasswordFor + CredentialsFailure, 1},
       0},
      {"malformed typed address", {}, "nobody\n", {"Email: ", e2e::Banner + Ask + InvalidEmail, 1}, 0},
      {"end of input in the middle of the address",
       {},
       std::string("adm") + support::TerminalEOF + support::TerminalEOF,
       {"Email: ", e2e::Banner + Ask + e2e::UnreadableInput("end of input"), 1},
       0},
      {"end of input at the password",
       {},
       Email + "\n" + support::TerminalEOF,
       {"Email: ", e2e::Banner + Ask + "Password for '" + Email + "': " + e2e::UnreadableInput("end of input"), 1},
       0},
      {"--username alone asks only the password",
       {"-u", Email},
       Pw + "\n",
       {"", e2e::Banner + Ask + PasswordFor + loggedIn, 1},
       1},
      {"--username alone, an empty password asks the address next",
       {"-u", Email},
       "\n" + Email + "\n" + Pw + "\n",
       {"Email: ", e2e::Banner + empty + Ask + PasswordFor + loggedIn, 1},
       1},
  };
  for (const auto& c : cases) {
    // Removes the login a former case may have stored, which would be renewed without a prompt. It
    // must come before the config is read for comparison, as it rewrites that file.
    service.PointAt(product);
    const std::string before = ReadAll(product.ConfigPath());
    const size_t seen = tokenRequests();
    EXPECT_EQ(onTerminal(c.Args, c.Typed), c.Expected) << c.Name;
    EXPECT_EQ(tokenRequests() - seen, c.Requests) << c.Name;
    // The exit status is 1 in every case, so the end of the error text tells the cases that logged
    // in from the others.
    if (c.Expected.Err.ends_with(e2e::UnknownProduct)) {
      expectLoggedIn(Email);
    } else {
      EXPECT_EQ(ReadAll(product.ConfigPath()), before) << c.Name;
    }
  }
}

TEST_F(Login, TokenEndpointFailuresEndTheRunAndKeepTheConfig) {
  struct Case {
    const char* Name;
    updatesvc::Fault Fault;
    std::string Lines;
  };
  const std::string html = "<html><body><h1>Internal Server Error</h1></body></html>";
  // A body that is not JSON, or not of the expected shape, gives the connection problem alone. A
  // broken transfer, or a JSON error with one of these statuses, puts the "unable to connect" line
  // before it. None is reported as wrong credentials: not "invalid_grant" under status 201, nor a
  // 400 with another error code.
  const Case cases[] = {
      {"HTML error page", {500, html, "text/html"}, e2e::ConnectionProblem},
      {"HTML page with 200", {200, html, "text/html"}, e2e::ConnectionProblem},
      {"empty body", {200, "", "application/json"}, e2e::ConnectionProblem},
      {"member of the wrong type", {200, R"({"access_token": 42, "refresh_token": "r"})"}, e2e::ConnectionProblem},
      {"not an object", {200, R"(["access_token"])"}, e2e::ConnectionProblem},
      {"body cut short",
       {200, R"({"access_token":"a","refresh_token":"b"})", "application/json", 0, 12},
       support::UnableToConnect + e2e::ConnectionProblem},
      {"201 is no grant", {201, R"({"error":"invalid_grant"})"}, support::UnableToConnect + e2e::ConnectionProblem},
      {"401 invalid client",
       {401, R"({"error":"invalid_client","error_description":"no"})"},
       support::UnableToConnect + e2e::ConnectionProblem},
      {"400 other than invalid_grant",
       {400, R"({"error":"invalid_request"})"},
       support::UnableToConnect + e2e::ConnectionProblem},
      {"429", {429, R"({"error":"slow_down"})"}, support::UnableToConnect + e2e::ConnectionProblem},
      {"500 with JSON", {500, R"({"error":"server_error"})"}, support::UnableToConnect + e2e::ConnectionProblem},
      {"503 plain text", {503, "Service Unavailable", "text/plain"}, e2e::ConnectionProblem},
  };
  // One copy serves all the cases: no run may store anything, so each starts from the same config
  // without a login.
  const std::string before = ReadAll(product.ConfigPath());
  for (const auto& c : cases) {
    service.service->SetFault("/token", c.Fault);
    EXPECT_EQ(product.Run({"-u", Email, "-p", Pw}), (Result{"", e2e::Banner + e2e::Authenticating + c.Lines, 1}))
        << c.Name;
    EXPECT_EQ(ReadAll(product.ConfigPath()), before) << c.Name;
  }
  service.service->ClearFaults();

  // Nothing listens on port 1.
  service.PointAt(product, "", "", "", "http://127.0.0.1:1");
  EXPECT_EQ(product.Run({"-u", Email, "-p", Pw}),
            (Result{"", e2e::Banner + e2e::Authenticating + support::UnableToConnect + e2e::ConnectionProblem, 1}));
}

// A JSON answer is held whole, so past a few MiB the run ends as on a broken
// transfer; up to the limit it is read as usual.
TEST_F(Login, AnAnswerPastFourMiBEndsTheRunAsAConnectionProblem) {
  const std::string start = R"({"access_token":"granted","refresh_token":"r","padding":")";
  const std::string end = "\"}";
  // Pads the JSON so that the whole body has exactly the given size. The fixed parts take 57 and 2
  // bytes, so a body of 4194304 bytes gets 4194245 times "x". A size below 59 would wrap around,
  // as the subtraction is unsigned.
  auto answerOf = [&](size_t size) { return start + std::string(size - start.size() - end.size(), 'x') + end; };
  constexpr size_t limit = size_t{4} << 20;
  const std::string before = ReadAll(product.ConfigPath());

  // One byte over the limit, the smallest body that must be refused.
  service.service->SetFault("/token", {200, answerOf(limit + 1)});
  for (bool verbose : {false, true}) {
    const std::vector<std::string> args = verbose ? std::vector<std::string>{"-v", "-u", Email, "-p", Pw}
                                                  : std::vector<std::string>{"-u", Email, "-p", Pw};
    const Result r = product.Run(args);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Status, 1);
    const std::string reason = "POST " + service.URL() + "/token: the answer is larger than 4 MiB\n";
    // The reason appears in the verbose log alone. That log has other lines before it, so its end
    // is compared, while the plain output is compared in full.
    if (verbose) {
      EXPECT_TRUE(r.Err.ends_with(support::UnableToConnect + reason + e2e::ConnectionProblem)) << r.Err;
    } else {
      EXPECT_EQ(r.Err, e2e::Banner + e2e::Authenticating + support::UnableToConnect + e2e::ConnectionProblem);
    }
    EXPECT_EQ(ReadAll(product.ConfigPath()), before);
  }

  // Exactly 4 MiB is still accepted, so the limit is inclusive.
  service.service->SetFault("/token", {200, answerOf(limit)});
  const Result r = product.Run({"-u", Email, "-p", Pw});
  // Checks no further than the login, because the service did not issue the token "granted". The
  // cut to 500 characters keeps a failure message short.
  EXPECT_TRUE(r.Err.starts_with(e2e::Banner + e2e::LoggedIn)) << r.Err.substr(0, 500);
  EXPECT_EQ(stored().Access, "granted");
}

TEST_F(Login, TheServicesWordsReachTheVerboseLogWithoutControlCharacters) {
  // dump() writes control characters as JSON escapes, so the answer is valid JSON and the tool
  // gets the raw characters back when it parses it.
  service.service->SetFault(
      "/token", {401, nlohmann::json{{"error", "invalid_client"}, {"error_description", e2e::HostileText}}.dump()});
  const Result r = product.Run({"-v", "-u", Email, "-p", Pw});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Err.ends_with(support::UnableToConnect + "invalid_client: " + e2e::HostileShown + "\n" +
                              e2e::ConnectionProblem))
      << r.Err;
  // The escape character begins terminal control sequences, so printing it would let the service's
  // text act on the user's terminal.
  EXPECT_EQ(r.Err.find('\x1b'), std::string::npos) << r.Err;
}

TEST_F(Login, VerboseRunsShowNoSecretAndNeitherDoesTheServiceLog) {
  std::vector<std::string> outputs;
  auto keep = [&](const Result& r) {
    outputs.push_back(r.Out);
    outputs.push_back(r.Err);
  };
  // Starts with the secrets known beforehand. Tokens are added after each completed run, so those
  // replaced by a later renewal are searched for as well.
  std::vector<std::string> secrets{Pw, service.ClientKey()};
  auto keepTokens = [&] {
    secrets.push_back(stored().Access);
    secrets.push_back(stored().Refresh);
  };

  // Each of these runs gets as far as this build goes, so every secret was
  // in play when the outputs were written.
  auto keepCompleted = [&](const Result& r) {
    // Guards against a run that stops early and so has had no chance to print a secret.
    EXPECT_NE(r.Err.find("Response status code is 200.\n"), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Err.ends_with(e2e::KeywordLine("product 'store-server-5.1.0' is not available."))) << r.Err;
    keep(r);
    keepTokens();
  };
  keepCompleted(product.Run({"-v", "-u", Email, "-p", Pw}));
  keepCompleted(product.Run({"--verbose"}));  // renewal
  // keep() adds standard output first and standard error second, so back() is the error text of
  // the latest run.
  EXPECT_NE(outputs.back().find("Renewing access token completed successfully\n"), std::string::npos);
  // Forces a refused renewal followed by a password typed at the terminal, the third way to a
  // login after the flags and the renewal.
  service.PointAt(product, Email, "refused-refresh-token", "stale-access-token");
  secrets.push_back("refused-refresh-token");
  keepCompleted(onTerminal({"-v"}, Pw + "\n"));
  // A failing grant puts the service's error in the verbose log: still no secret.
  service.service->SetFault("/token", {401, R"({"error":"invalid_client","error_description":"unknown client key"})"});
  // Uses keep(), not keepCompleted(), as this run is meant to fail and has no new tokens to
  // collect.
  keep(product.Run({"-v", "-u", Email, "-p", Pw}));
  EXPECT_NE(outputs.back().find("invalid_client: unknown client key"), std::string::npos);
  outputs.push_back(service.Log());
  // What the service recorded of the requests, too.
  for (const auto& r : service.service->Requests()) {
    outputs.push_back(r.Body);
    for (const auto& [name, value] : r.Headers) outputs.push_back(name + ": " + value);
  }

  // An empty log would contain no secret either, and the search below would prove nothing about
  // it.
  ASSERT_FALSE(service.Log().empty());
  for (const auto& secret : secrets) {
    // An empty string is found at position 0 of every text, so it would fail each search with a
    // misleading message.
    ASSERT_FALSE(secret.empty());
    for (const auto& text : outputs) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(support::ModeOf(product.ConfigPath()), 0600u);
}

TEST(LoginTransport, ServerCertificateMustBeTrusted) {
  // Declared before the service and the product, so it is destroyed after them and the certificate
  // files outlast the runs that use them.
  support::TempDir certs;
  const auto files = support::MakeTestCertificates(certs.Path());
  LocalService service({files.ServerCert, files.ServerKey});
  TestProduct product;
  service.PointAt(product);
  // rfind with position 0 matches only at the start of the URL. Over plain HTTP the run below
  // would say nothing about certificates.
  ASSERT_EQ(service.URL().rfind("https://", 0), 0u);
  EXPECT_EQ(product.Run({"-u", Email, "-p", Pw}),
            (Result{"", e2e::Banner + e2e::Authenticating + support::UnableToConnect + e2e::ConnectionProblem, 1}));

  support::RunOptions trusting = product.RunEnv();
  // SSL_CERT_FILE is the variable OpenSSL reads for its trusted certificates. The refused run
  // stored no login, so with trust as the one change the same flags now log in.
  trusting.Env["SSL_CERT_FILE"] = files.CACert;
  EXPECT_EQ(support::RunProgram(product.Binary(), {"-u", Email, "-p", Pw}, trusting),
            (Result{"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1}));
}

TEST(LoginTransport, ProxiesFromTheEnvironmentAreUsed) {
  // Lives outside the inner block, so it serves both the plain and the TLS service and its list of
  // requests goes on across them.
  support::TestProxy proxy;
  {
    LocalService service;
    TestProduct product;
    service.PointAt(product);
    support::RunOptions options = product.RunEnv();
    options.Env["http_proxy"] = proxy.URL();
    EXPECT_EQ(support::RunProgram(product.Binary(), {"-u", Email, "-p", Pw}, options),
              (Result{"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1}));
    // For plain HTTP a client sends the proxy the full URL, so the login, the version check and
    // the product's details are all visible here in order.
    EXPECT_EQ(proxy.Seen(),
              (std::vector<std::string>{"POST " + service.URL() + "/token",
                                        "GET " + service.URL() + "/tevadmin/3.0.0/version/zu-rerev/1.0.0",
                                        "GET " + service.URL() + "/products/3.0.0/list/store-server/5.1.0"}));

    // The service listens on this address, so the exception bypasses the proxy although http_proxy
    // is still set.
    options.Env["no_proxy"] = "127.0.0.1";
    service.PointAt(product);
    EXPECT_EQ(support::RunProgram(product.Binary(), {"-u", Email, "-p", Pw}, options),
              (Result{"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1}));
    // Still the three requests of the first run: the second one logged in without passing through
    // the proxy.
    EXPECT_EQ(proxy.Seen().size(), 3u);
  }
  support::TempDir certs;
  const auto files = support::MakeTestCertificates(certs.Path());
  LocalService service({files.ServerCert, files.ServerKey});
  TestProduct product;
  service.PointAt(product);
  support::RunOptions options = product.RunEnv();
  options.Env["https_proxy"] = proxy.URL();
  options.Env["SSL_CERT_FILE"] = files.CACert;
  EXPECT_EQ(support::RunProgram(product.Binary(), {"-u", Email, "-p", Pw}, options),
            (Result{"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1}));
  // HTTPS goes through a tunnel, so the proxy sees the host and port but no path. Just the last
  // entry is checked, which leaves open how many tunnels a run makes.
  EXPECT_EQ(proxy.Seen().back(), "CONNECT 127.0.0.1:" + std::to_string(service.service->Port()));
}

}  // namespace
