/*
 * Lays out a product folder with its own copy of the built tool, and a home folder beside it,
 * inside one temporary folder. Runs use that copy with a fixed environment, so the HOME and PATH
 * of whoever runs the tests play no part.
 */
#include "support/product.h"

#include <filesystem>
#include <stdexcept>

namespace support {

TestProduct::TestProduct(const Options& options) {
  // Must be set first: Binary() and Updates() build their paths from root.
  root = dir.Path() + "/" + options.ProductDirName;
  home = dir.Path() + "/home";
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::create_directories(root + "/updates");
  std::filesystem::create_directories(home);
  std::filesystem::copy_file(UPDATE_BINARY, Binary());
  std::filesystem::permissions(Binary(), std::filesystem::perms(0755));
  if (options.WithProductTxt) WriteFile(Updates() + "/product.txt", options.ProductId + "\n");
}

RunOptions TestProduct::RunEnv() const {
  RunOptions options;
  options.Env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  return options;
}

Result TestProduct::Run(const std::vector<std::string>& args, const std::string& stdinText) const {
  RunOptions options = RunEnv();
  options.Stdin = stdinText;
  return RunProgram(Binary(), args, options);
}

}  // namespace support
