// Stands in for macOS `osascript` on Linux, for the one expression the application uses:
//   osascript -e 'POSIX path of (path to application id "ID")'
// It looks for a bundle with that CFBundleIdentifier in /Applications and
// $HOME/Applications and prints its path with a trailing slash, as macOS does.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "bundle_info.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  static const std::regex kExpression(R"re(^POSIX path of \(path to application id "([^"]+)"\)$)re");
  std::smatch match;
  const std::string expression = argc == 3 && std::string(argv[1]) == "-e" ? argv[2] : "";
  if (!std::regex_match(expression, match, kExpression)) {
    std::fprintf(stderr, "osascript: only 'POSIX path of (path to application id \"ID\")' is understood\n");
    return 2;
  }
  const std::string bundle_id = match[1];

  std::vector<fs::path> folders{"/Applications"};
  if (const char* home = std::getenv("HOME")) folders.push_back(fs::path(home) / "Applications");
  for (const auto& folder : folders) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
      if (entry->path().extension() != ".app") continue;
      if (nw::tools::bundle_value(entry->path(), "CFBundleIdentifier") == bundle_id) {
        std::printf("%s/\n", entry->path().c_str());
        return 0;
      }
    }
  }
  std::fprintf(stderr, "execution error: Can't get application id \"%s\". (-1728)\n", bundle_id.c_str());
  return 1;
}
