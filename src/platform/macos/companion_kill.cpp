#include "platform/macos/companion_kill.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/logging.hpp"
#include "platform/linux/chat_window.hpp"
#include "platform/spawn_gate.hpp"
#include "platform/sidecar_pattern.hpp"

namespace nw::platform {

namespace {

std::atomic<bool> g_installed{false};

// How long the handler waits for a launch that is under way to finish, so that what
// it started is in the process table before the sweep.
constexpr int kLaunchDrainMs = 2000;

// The three pkill runs, as argument vectors built before any signal can arrive: the
// handler must neither allocate nor format.
struct KillVectors {
  char own_pid[16] = {};
  char own_uid[16] = {};
  char* chatgpt[7] = {};
  char* children[5] = {};
  char* sidecars[7] = {};
};

char kPkill[] = "/usr/bin/pkill";
char kKill[] = "-KILL";
char kExact[] = "-x";
char kChatgpt[] = "ChatGPT";
char kParent[] = "-P";
char kFull[] = "-f";
[[maybe_unused]] char kOwner[] = "-U";
// Writable, as an argument vector wants it; plain arrays, so that no destructor run at
// exit can free them while the handler, installed again for the last stretch, may
// still read them.
char g_sidecar_pattern[sizeof kSidecarCommandPattern];

KillVectors g_vectors;

#ifndef __APPLE__
char g_chatgpt_pattern[kChatgptPatternCapacity];

// A pattern that does not fit is never cut short: a shorter pattern could match
// another profile's browser. ChatGPT is then left to the orderly ways out.
bool store_chatgpt_pattern(std::string_view pattern) {
  g_chatgpt_pattern[0] = '\0';
  if (pattern.size() >= sizeof g_chatgpt_pattern) {
    log::platform().warn("ChatGPT's profile path is too long ({} bytes in its pattern): a quit signal will not "
                         "kill ChatGPT",
                         pattern.size());
    return false;
  }
  std::copy(pattern.begin(), pattern.end(), g_chatgpt_pattern);
  g_chatgpt_pattern[pattern.size()] = '\0';
  return true;
}
#endif

}  // namespace

void prepare_kill_vectors([[maybe_unused]] std::string_view chatgpt_pattern) {
  g_vectors = {};
  std::snprintf(g_vectors.own_pid, sizeof g_vectors.own_pid, "%d", static_cast<int>(::getpid()));
  std::copy(std::begin(kSidecarCommandPattern), std::end(kSidecarCommandPattern), g_sidecar_pattern);
#ifdef __APPLE__
  char* chatgpt[] = {kPkill, kKill, kExact, kChatgpt, nullptr};
#else
  (void)kExact;
  (void)kChatgpt;
  std::snprintf(g_vectors.own_uid, sizeof g_vectors.own_uid, "%u", static_cast<unsigned>(::getuid()));
  char* chatgpt[] = {kPkill, kKill, kOwner, g_vectors.own_uid, kFull, g_chatgpt_pattern, nullptr};
  if (!store_chatgpt_pattern(chatgpt_pattern)) chatgpt[0] = nullptr;  // run_and_wait skips it
#endif
  char* children[] = {kPkill, kKill, kParent, g_vectors.own_pid, nullptr};
#ifdef __APPLE__
  char* sidecars[] = {kPkill, kKill, kFull, g_sidecar_pattern, nullptr, nullptr, nullptr};
#else
  // Only our own user's sidecars: an application run as root must not kill other users'.
  char* sidecars[] = {kPkill, kKill, kOwner, g_vectors.own_uid, kFull, g_sidecar_pattern, nullptr};
#endif
  std::copy(std::begin(chatgpt), std::end(chatgpt), g_vectors.chatgpt);
  std::copy(std::begin(children), std::end(children), g_vectors.children);
  std::copy(std::begin(sidecars), std::end(sidecars), g_vectors.sidecars);
}

KillCommands kill_commands() noexcept { return {g_vectors.chatgpt, g_vectors.children, g_vectors.sidecars}; }

namespace {

// fork and exec for signal context: _Fork runs no fork handlers (which may take
// locks another thread holds), and the child only execs or exits.
void run_and_wait(char* const argv[]) noexcept {
  if (argv[0] == nullptr) return;
#ifdef __APPLE__
  const pid_t pid = ::fork();
#else
  const pid_t pid = ::_Fork();
#endif
  if (pid < 0) return;
  if (pid == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The thread that is taking the process down, once one is.
std::atomic<long> g_exiting_thread{0};

long current_thread_id() noexcept {
#ifdef __APPLE__
  std::uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return static_cast<long>(id);
#else
  return ::syscall(SYS_gettid);
#endif
}

// Killing our children pulls the ground from under libraries that talk to them (the web
// view's helper processes): another thread may crash or abort before the sweep is done.
// Such a thread waits here for the exit instead of ending the process half-swept.
void wait_for_exit(int /*signal_number*/) {
  if (current_thread_id() == g_exiting_thread.load()) ::_exit(1);  // the exit path itself failed
  for (;;) ::pause();
}

}  // namespace

void claim_process_exit() noexcept {
  long expected = 0;
  if (!g_exiting_thread.compare_exchange_strong(expected, current_thread_id())) {
    if (expected == current_thread_id()) return;
    for (;;) ::pause();  // another exit path is under way and ends the process
  }
  struct sigaction park = {};
  park.sa_handler = wait_for_exit;
  sigemptyset(&park.sa_mask);
  for (int crash : {SIGABRT, SIGTRAP, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(crash, &park, nullptr);
}

void kill_companions_and_exit(int /*signal_number*/) {
  claim_process_exit();
  companion_spawns().close_and_drain(kLaunchDrainMs);
  // ChatGPT first, so that it never runs unprotected; then the sidecar.
  run_and_wait(g_vectors.chatgpt);
  run_and_wait(g_vectors.children);
  run_and_wait(g_vectors.sidecars);
  ::_exit(0);
}

void install_sigterm_handler() {
  static std::once_flag prepared;
  std::call_once(prepared, [] {
#ifdef __APPLE__
    prepare_kill_vectors({});
#else
    // On Linux ChatGPT is the browser window of our own profile, found by its command line.
    prepare_kill_vectors(profile_process_pattern(chat_window_config().profile_dir));
#endif
  });

  struct sigaction action = {};
  action.sa_handler = kill_companions_and_exit;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return;
  if (::sigaction(SIGINT, &action, nullptr) != 0) return;
  // Closing the terminal the application was started from ends it too: the same way out.
  (void)::sigaction(SIGHUP, &action, nullptr);
  if (!g_installed.exchange(true)) log::platform().debug("SIGTERM closes ChatGPT with NimbusWard");
}

}  // namespace nw::platform
