/*
 * Builds an installed-style tree under a root for end-to-end tests. The binary is copied into bin,
 * while libexec and the icons are symlinked from the build tree. The pages folder is copied, and
 * index.html may be rewritten to load one more deferred script right after the dashboard's.
 */
#include "staged_application.hpp"

#include <fstream>
#include <sstream>

namespace nw::test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

StagingResult stage_application(const fs::path& built_binary, const fs::path& pages_source, const fs::path& root,
                                const std::string& extra_script) {
  StagingResult result{{root}, {}};
  const auto& staged = result.application;
  // Two levels above the binary, e.g. build/bin/app gives build, which is where libexec and share
  // are linked from.
  const fs::path built = built_binary.parent_path().parent_path();
  fs::create_directories(root / "bin");
  fs::copy_file(built_binary, staged.binary());
  fs::permissions(staged.binary(), fs::perms::owner_all);
  fs::create_directory_symlink(built / "libexec", root / "libexec");

  fs::create_directories(staged.resources());
  fs::create_directory_symlink(built / "share" / "nimbusward-desktop" / "icons", staged.resources() / "icons");
  fs::copy(pages_source, staged.pages(), fs::copy_options::recursive);
  if (extra_script.empty()) return result;
  const std::string dashboard_script = R"(<script src="index.js" defer></script>)";
  auto page = read_file(staged.pages() / "index.html");
  const auto at = page.find(dashboard_script);
  if (at == std::string::npos) {
    result.error = "index.html no longer loads index.js as expected";
    return result;
  }
  // Inserted right after the dashboard's tag, so with defer the extra script runs after index.js.
  page.insert(at + dashboard_script.size(), R"(<script src=")" + extra_script + R"(" defer></script>)");
  write_file(staged.pages() / "index.html", page);
  return result;
}

}  // namespace nw::test
