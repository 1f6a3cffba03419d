/*
 * Answers questions about ChatGPT and node by running command-line tools through the
 * ProcessControl's runner: pgrep for live processes, osascript for the application bundle, and a
 * login shell for node. Waits go through ProcessTiming, whose clock and sleep hook can be swapped,
 * so waiting code never reads the real clock directly. wait_for_chatgpt_to_exit polls
 * process_running through wait_while, and process_running narrows its name before calling
 * any_process_matches.
 */
#include "platform/macos/process_control.hpp"

#include <thread>

#include "base/text.hpp"

namespace nw::platform {
namespace fs = std::filesystem;

namespace {

bool is_existing_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

bool process_running(const ProcessControl& control, const std::string& name) {
  // pgrep -x compares against the name as the kernel keeps it.
  const auto limit = control.tools.process_name_limit;
  // A limit of 0 keeps the name whole; with a limit of 15, a 20-character name is cut to its first
  // 15 characters.
  const auto kept = limit > 0 && name.size() > limit ? name.substr(0, limit) : name;
  return any_process_matches(control, {"-x", kept});
}

bool any_process_matches(const ProcessControl& control, const std::vector<std::string>& match) {
  // The tool table's filter goes first and the caller's match after it, so every search carries
  // that filter.
  auto args = control.tools.pgrep_filter;
  args.insert(args.end(), match.begin(), match.end());
  auto run = control.runner->run(control.tools.pgrep, args, /*capture_output=*/true);
  // A failed run, a non-zero exit (pgrep's answer when nothing matches) or empty output all count
  // as no match.
  return run.ok() && run.value().succeeded() && !run.value().output.empty();
}

void wait_while(const ProcessTiming& timing, std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto started = timing.now();
  // The condition is checked before each sleep, so one already false returns at once; with a 3000
  // ms limit and a 150 ms step there are about 20 checks.
  while (timing.now() - started < limit && condition()) {
    if (timing.sleep) {
      timing.sleep(timing.poll_step);
    } else {
      std::this_thread::sleep_for(timing.poll_step);
    }
  }
}

void signal_chatgpt(const ProcessControl& control, const std::string& signal) {
  (void)control.runner->run(control.tools.pkill, {signal, "-x", kChatgptProcess}, /*capture_output=*/false);
}

void wait_for_chatgpt_to_exit(const ProcessControl& control, std::chrono::milliseconds limit) {
  wait_while(control.timing, limit, [&] { return process_running(control, kChatgptProcess); });
}

void wait_until_chatgpt_exits(const ProcessControl& control) {
  wait_for_chatgpt_to_exit(control, control.timing.shutdown_wait);
}

bool is_rejected_bundle_path(const std::string& path) {
  // "/Volumes/ChatGPT/ChatGPT.app" is rejected by its prefix; a "/.Trash" anywhere in the path
  // also rejects it.
  const bool on_volume = path.size() >= 9 && path.starts_with("/Volumes/");
  return on_volume || path.find("/.Trash") != std::string::npos;
}

std::optional<fs::path> resolve_chatgpt_app(const ProcessControl& control) {
  // The fixed folders come before osascript: the system Applications folder first, then
  // ~/Applications, but only when HOME is set.
  std::vector<fs::path> folders{control.system_applications};
  if (auto home = control.env("HOME")) folders.push_back(fs::path(*home) / "Applications");
  for (const auto& folder : folders) {
    if (is_existing_directory(folder / kChatgptBundle)) return folder / kChatgptBundle;
  }

  // Bundle ids are tried in kBundleIds order; the first answer that is a non-empty, existing
  // directory and not rejected wins.
  for (const char* bundle_id : kBundleIds) {
    const std::string expression = std::string("POSIX path of (path to application id \"") + bundle_id + "\")";
    auto run = control.runner->run(control.tools.osascript, {"-e", expression}, /*capture_output=*/true);
    if (!run.ok() || !run.value().succeeded()) continue;
    const auto path = text::trim(text::replace_invalid_utf8(run.value().output));
    if (path.empty() || !is_existing_directory(path) || is_rejected_bundle_path(path)) continue;
    return fs::path(path);
  }
  return std::nullopt;
}

std::optional<fs::path> find_node(const ProcessControl& control_) {
  auto is_file = [](const fs::path& path) {
    std::error_code error;
    return !path.empty() && fs::is_regular_file(path, error);
  };
  for (const auto& candidate : control_.tools.node_candidates) {
    if (is_file(candidate)) return candidate;
  }
  if (auto search_path = control_.env("PATH")) {
    std::string_view rest = *search_path;
    // Empty PATH entries, as in "a::b" or a trailing colon, are skipped rather than read as the
    // current directory.
    while (!rest.empty()) {
      auto end = rest.find(':');
      auto folder = rest.substr(0, end);
      if (!folder.empty() && is_file(fs::path(folder) / "node")) return fs::path(folder) / "node";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  // A login shell reads the user's profile, which may put node on its PATH.
  auto answer = control_.runner->run(control_.tools.login_shell, {"-lc", "command -v node"}, /*capture_output=*/true);
  // Only a run error gives up here; a shell that exits non-zero still reaches the check below,
  // where empty output makes an empty path that fails is_file.
  if (!answer) return std::nullopt;
  fs::path from_shell = text::trim(text::replace_invalid_utf8(answer.value().output));
  if (is_file(from_shell)) return from_shell;
  return std::nullopt;
}

}  // namespace nw::platform
