// Stands in for the macOS `open` tool on Linux, for what the application asks of it:
//   open -na <bundle.app> --args <arguments…>  starts the bundle's executable, detached
//   open <url>                                 hands the URL to the desktop's opener
// The macOS System Settings URL has no counterpart here and is accepted and ignored.
#include <cstdio>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <unistd.h>

#include "bundle_info.hpp"
#include "platform/process_runner.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: open -na <bundle.app> --args <arguments…> | open <url>\n");
  return 1;
}

int launch_bundle(const std::filesystem::path& bundle, const std::vector<std::string>& args) {
  auto executable_name = nw::tools::bundle_value(bundle, "CFBundleExecutable");
  if (!executable_name) {
    std::fprintf(stderr, "open: %s is not an application bundle\n", bundle.c_str());
    return 1;
  }
  const auto executable = bundle / "Contents" / "MacOS" / *executable_name;
  if (::access(executable.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "open: cannot run %s\n", executable.c_str());
    return 1;
  }
  // Like macOS, the application outlives `open`: a new session, re-parented at once.
  auto started = nw::platform::PosixProcessRunner().start_detached(executable.string(), args);
  if (!started) {
    std::fprintf(stderr, "open: %s\n", started.error().c_str());
    return 1;
  }
  return 0;
}

int open_url(const std::string& url) {
  if (url.starts_with("x-apple.systempreferences:")) return 0;
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return 0;
  std::fprintf(stderr, "open: %s\n", error != nullptr ? error->message : "cannot open the URL");
  g_clear_error(&error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && !args[0].starts_with("-")) return open_url(args[0]);
  if (args.size() < 2 || args[0] != "-na") return usage();
  std::vector<std::string> forwarded;
  if (args.size() > 2) {
    if (args[2] != "--args") return usage();
    forwarded.assign(args.begin() + 3, args.end());
  }
  return launch_bundle(args[1], forwarded);
}
