#pragma once
// The DevTools pipe of ChatGPT's window: the browser reads commands on descriptor 3 and
// writes answers and events on descriptor 4, each message JSON ended by a NUL. Only
// the application holds the other ends, so no other program, of this user or another,
// can reach the window's DevTools; and the browser quits once they are closed, so the
// window never outlives the application unprotected.

#include <functional>
#include <utility>

#include "base/result.hpp"

namespace nw::platform {

// A descriptor that closes itself.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Our ends of one browser's pipe.
struct DevtoolsPipe {
  OwnedFd to_browser;    // we write commands here
  OwnedFd from_browser;  // we read answers and events here
};

// Both ends of a fresh pipe: ours, and the browser's (its descriptors 3 and 4, in that
// order). All close-on-exec, so no other child of ours inherits them.
struct DevtoolsPipePair {
  DevtoolsPipe ours;
  OwnedFd browser_reads;
  OwnedFd browser_writes;
};
Result<DevtoolsPipePair> make_devtools_pipe();

// Takes each new browser's pipe; called on the thread that started the browser.
using DevtoolsPipeReceiver = std::function<void(DevtoolsPipe)>;

}  // namespace nw::platform
