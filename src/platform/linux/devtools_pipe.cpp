/*
 * Builds the two close-on-exec pipes of one browser's DevTools channel, with every descriptor
 * wrapped in an OwnedFd that closes it when dropped.
 */
#include "platform/linux/devtools_pipe.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace nw::platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<DevtoolsPipePair> make_devtools_pipe() {
  int commands[2];
  int answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return Err{std::string("no pipe for ChatGPT's window: ") + std::strerror(errno)};
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    // errno is saved first because the closes below may overwrite it, and both ends of the first
    // pipe are closed so the failure leaks nothing.
    const int error = errno;
    ::close(commands[0]);
    ::close(commands[1]);
    return Err{std::string("no pipe for ChatGPT's window: ") + std::strerror(error)};
  }
  DevtoolsPipePair pair;
  // pipe2 puts the read end at index 0 and the write end at index 1, so we keep the command writer
  // and the answer reader, and the browser gets the opposite ends.
  pair.ours.to_browser = OwnedFd(commands[1]);
  pair.ours.from_browser = OwnedFd(answers[0]);
  pair.browser_reads = OwnedFd(commands[0]);
  pair.browser_writes = OwnedFd(answers[1]);
  return pair;
}

}  // namespace nw::platform
