// The local update service as administrators start it: one command, a free
// port printed, one log line per request, and a control file for tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_settings.h"
#include "data.h"
#include "e2e/expected.h"
#include "support/product.h"
#include "support/service.h"

namespace {

using support::Result;

// The program started with its arguments; stopped when the object goes.
class ServiceProgram {
 public:
  ServiceProgram(const std::vector<std::string>& args, const std::string& logPath) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      std::vector<char*> argv{const_cast<char*>(UPDATE_SERVICE_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(UPDATE_SERVICE_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
    ::close(out[0]);
  }
  ~ServiceProgram() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& FirstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  std::string firstLine_;
};

TEST(ServiceProgram, StartsWithOneCommandAndAnswersAsTheControlFileSays) {
  support::TempDir dir;
  updatesvc::ServiceData data;
  data.Folder = dir.Path();
  const std::string key = "ZGVtbzpkZW1vLXNlY3JldA==";
  data.ClientKeyHash = updatesvc::HashSecret(key, 1000);
  data.Users.push_back({"user@example.com", updatesvc::HashSecret("pw", 1000)});
  data.CompatibleToolVersions = {"1.0.0"};
  ASSERT_FALSE(updatesvc::WriteData(data));
  const std::string control = dir / "control.json";

  ServiceProgram program({"--data", dir.Path(), "--port", "0", "--control", control}, dir / "service.log");
  const std::string prefix = "update-service: listening on ";
  ASSERT_EQ(program.FirstLine().rfind(prefix + "http://127.0.0.1:", 0), 0u) << program.FirstLine();
  const std::string url = program.FirstLine().substr(prefix.size());

  support::LocalService unused;  // only for writing the product's config.yaml
  support::TestProduct product;
  unused.PointAt(product, "", "", "", url);
  std::string yaml = support::ReadAll(product.ConfigPath());
  yaml.replace(yaml.find(unused.ClientKey()), unused.ClientKey().size(), key);
  support::WriteFile(product.ConfigPath(), yaml, 0600);

  EXPECT_EQ(product.Run({"-u", "user@example.com", "-p", "pw"}),
            (Result{"", e2e::Banner + e2e::LoggedIn + e2e::RegistrationStub, 1}));

  // The stored login is renewed next, and the control file makes that fail.
  support::WriteFile(control, R"({"/token": {"status": 503, "body": "busy", "content-type": "text/plain"}})");
  EXPECT_EQ(product.Run({}), (Result{"", e2e::Banner + e2e::ConnectionProblem, 1}));
  EXPECT_EQ(support::ReadAll(dir / "service.log"),
            "127.0.0.1 POST /token 200\n127.0.0.1 GET /tevadmin/3.0.0/version/zu-rerev/1.0.0 200\n"
            "127.0.0.1 POST /token 503\n");
}

}  // namespace
