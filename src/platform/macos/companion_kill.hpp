#pragma once
// SIGTERM and SIGINT end the application at once and take ChatGPT and every sidecar
// with it: once NimbusWard is gone nothing would cloak prompts in ChatGPT's page.

namespace nw::platform {

// Installs kill_companions_and_exit for SIGTERM, then SIGINT. Repeated on every call,
// since a signal listener registered since may have replaced it; logs once.
void install_sigterm_handler();

// The handler itself: kills ChatGPT, this process's children and any sidecar with
// SIGKILL, then ends the process with status 0. Async-signal-safe: everything it
// needs was prepared before the handler was installed.
[[noreturn]] void kill_companions_and_exit(int signal_number);

// Makes the calling thread the one that ends the process: any other thread that calls
// this afterwards, or that crashes or aborts from now on (killing our children can make
// libraries that talk to them fail), waits for the exit instead. Async-signal-safe.
void claim_process_exit() noexcept;

}  // namespace nw::platform
