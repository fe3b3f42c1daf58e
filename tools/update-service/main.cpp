// update-service: the project's own update service, for trying the tool and
// for its tests.
//
//   update-service --data DIR [--address A] [--port N] [--cert FILE --key FILE] [--control FILE]
//   update-service --data DIR --make-demo-catalog PATTERN [--seed N] [--kernel-version V]
//   update-service --hash-secret < secret     prints the hash of one line
//   update-service --hash-secret              asks for it at the terminal, hidden
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "catalog.h"
#include "console/prompt.h"
#include "data.h"
#include "server.h"

namespace {
constexpr const char* noSecret = "no secret on standard input";
}  // namespace

// A test service: an exception nothing expected ends it loudly, with its
// message, through std::terminate.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  updatesvc::Options options;
  bool hashSecret = false;
  int iterations = updatesvc::DefaultHashIterations;
  std::string demoPattern;
  uint64_t seed = 1;
  std::string kernelVersion = updatesvc::DefaultKernelVersion;
  CLI::App app("The project's local KAVO update service, on 127.0.0.1 or --address", "update-service");
  app.add_option("--data", options.DataFolder, "Data folder holding service.yaml");
  app.add_option("--address", options.Address, "IPv4 address to listen on (127.0.0.1)")->check(CLI::ValidIPV4);
  app.add_option("--port", options.Port, "Port to listen on; 0 picks a free one")->check(CLI::Range(0, 65535));
  app.add_option("--cert", options.CertFile, "PEM certificate: serve HTTPS");
  app.add_option("--key", options.KeyFile, "PEM private key of the certificate");
  app.add_option("--control", options.ControlFile, "JSON file of per-path test answers, read on every request");
  app.add_flag("--hash-secret", hashSecret, "Read a secret from standard input and print its hash for service.yaml");
  app.add_option("--iterations", iterations, "PBKDF2 iterations for --hash-secret")->check(CLI::PositiveNumber);
  app.add_option("--make-demo-catalog", demoPattern,
                 "Write a demo distribution of the product PATTERN (name-version) to DIR/products and add it to the "
                 "catalog, then exit");
  app.add_option("--seed", seed, "Seed of the demo distribution's content");
  app.add_option("--kernel-version", kernelVersion, "Platform version of the demo product");
  CLI11_PARSE(app, argc, argv);

  if (hashSecret) {
    std::string secret;
    if (::isatty(STDIN_FILENO) == 1) {
      // Typed at a terminal: hidden, and the terminal set back on every way
      // out, Ctrl-C included.
      const console::MaybeError err = console::ReadPassword(secret, "Secret: ");
      std::cerr << "\n";
      if (err) {
        std::cerr << "update-service: " << (err->Text == "end of input" ? noSecret : err->Text) << "\n";
        return 1;
      }
    } else if (!std::getline(std::cin, secret)) {
      std::cerr << "update-service: " << noSecret << "\n";
      return 1;
    }
    std::cout << updatesvc::HashSecret(secret, iterations) << "\n";
    return 0;
  }
  if (options.DataFolder.empty()) {
    std::cerr << "update-service: --data is required\n";
    return 2;
  }
  if (!demoPattern.empty()) {
    if (auto err = updatesvc::AddDemoProduct(options.DataFolder, demoPattern, seed, kernelVersion)) {
      std::cerr << "update-service: " << updatesvc::Printable(*err) << "\n";
      return 1;
    }
    std::cout << "update-service: " << updatesvc::Printable(demoPattern) << " is in the catalog, its distribution "
              << updatesvc::Printable(options.DataFolder) << "/products/" << updatesvc::Printable(demoPattern)
              << ".zip\n";
    return 0;
  }
  if (options.CertFile.empty() != options.KeyFile.empty()) {
    std::cerr << "update-service: --cert and --key go together\n";
    return 2;
  }

  if (const auto mode = updatesvc::ExposedDataFileMode(options.DataFolder)) {
    std::cerr << fmt::format(
        "update-service: warning: {}/{} can be read or written by group or others (mode {:04o}); "
        "keep it 0600\n",
        updatesvc::Printable(options.DataFolder), updatesvc::DataFileName, *mode);
  }

  updatesvc::UpdateService service(options);
  if (auto err = service.Bind()) {
    // The reason names the data folder, which came from the command line.
    std::cerr << "update-service: " << updatesvc::Printable(*err) << "\n";
    return 1;
  }
  std::cout << "update-service: listening on " << service.BaseURL() << std::endl;
  service.Serve();
  return 0;
}
