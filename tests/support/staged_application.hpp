#pragma once
// The built application copied into a folder laid out as installed, for end-to-end
// tests that change its resources: the binary is copied (it finds its resources from its
// own path), libexec/ and the icons are linked, the pages are copied with one extra
// script loaded after the dashboard's own. The sidecar folder is the caller's to place.

#include <filesystem>
#include <string>

namespace nw::test {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

struct StagedApplication {
  std::filesystem::path root;

  std::filesystem::path binary() const { return root / "bin" / "nimbusward-desktop"; }
  std::filesystem::path resources() const { return root / "share" / "nimbusward-desktop"; }
  std::filesystem::path pages() const { return resources() / "pages"; }
};

// Stages `built_binary` (from a build tree) into `root` with the pages of `pages_source`,
// whose index.html also loads `extra_script` (a file the caller puts into pages()), unless
// that is empty.
// `error` is set when index.html no longer loads index.js as expected.
struct StagingResult {
  StagedApplication application;
  std::string error;
};
StagingResult stage_application(const std::filesystem::path& built_binary, const std::filesystem::path& pages_source,
                                const std::filesystem::path& root, const std::string& extra_script);

}  // namespace nw::test
