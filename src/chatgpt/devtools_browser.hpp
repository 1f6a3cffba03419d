#pragma once
// ChatGPT's window on Linux, seen through its DevTools pipe (platform/linux/devtools_pipe.hpp):
// the pages it holds, kept current from the browser's target events, and sessions on
// them for the relay that gives the sidecar its connection. The pipe is the only way
// to the window's DevTools, so "our window" is simply whatever is at its other end.
//
// Everything but the two readers runs on one strand; the readers may be called from
// any thread (the probes).

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

namespace nw::chatgpt {

struct DevtoolsTarget {
  std::string id;
  std::string type;
  std::string title;
  std::string url;
  bool operator==(const DevtoolsTarget&) const = default;
};

// What the probes ask of the window's DevTools.
class DevtoolsView {
 public:
  virtual ~DevtoolsView() = default;
  // A browser is at the other end of the pipe.
  virtual bool connected() const = 0;
  virtual std::vector<DevtoolsTarget> targets() const = 0;
};

struct DevtoolsPipeLimits {
  // One message from the browser; a longer one is skipped whole. Its answers to a
  // debugger (an evaluated result, a page's source) stay well under this.
  std::size_t max_message = 64 * 1024 * 1024;
  std::size_t max_targets = 1000;
  std::size_t max_sessions = 64;
  // Workers and frames a session's client attached through it (auto-attach, flat).
  std::size_t max_child_sessions = 1024;
};

class DevtoolsBrowser final : public DevtoolsView, public std::enable_shared_from_this<DevtoolsBrowser> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // A command's answer as the browser sent it (its id is the browser's).
  using Reply = std::function<void(const nlohmann::json& answer)>;
  struct SessionSink {
    // An event of the session itself comes without its sessionId; one of a worker or
    // frame attached through it keeps that child's sessionId, as a client expects.
    std::function<void(nlohmann::json event)> on_event;
    std::function<void()> on_detached;                   // the session, or the whole pipe, is gone
  };

  static std::shared_ptr<DevtoolsBrowser> create(boost::asio::any_io_executor executor, DevtoolsPipeLimits limits = {});

  // Any thread. Takes a new browser's pipe (our ends: we write `to_browser`, read
  // `from_browser`); the previous one is closed, which ends that browser.
  void adopt(int to_browser, int from_browser);
  // Any thread. Closes the pipe.
  void close();

  bool connected() const override;
  std::vector<DevtoolsTarget> targets() const override;

  const Strand& strand() const { return strand_; }

  // On the strand only. Opens a session on a target ({flatten: true}); `done` gets its
  // id, or nothing when the browser refused or the pipe went away first.
  void attach(const std::string& target_id, SessionSink sink,
              std::function<void(std::optional<std::string> session)> done);
  void detach(const std::string& session);
  // Sends `method` with `params` in `session`, or in `child` (non-empty: a worker or
  // frame attached through `session`, named as the browser named it), under an id of
  // ours; `reply` gets the answer, or an error answer when the pipe goes away first or
  // `child` is not one of `session`'s. Nothing is sent, and nothing answered, for a
  // session that is not open.
  void call(const std::string& session, const std::string& child, const std::string& method,
            const nlohmann::json* params, Reply reply);

 private:
  struct Pipe;

  DevtoolsBrowser(boost::asio::any_io_executor executor, DevtoolsPipeLimits limits);
  void start(std::shared_ptr<Pipe> pipe);
  void read_more(std::shared_ptr<Pipe> pipe);
  void write_next(std::shared_ptr<Pipe> pipe);
  void send(nlohmann::json command, Reply reply);
  void received(std::string_view text);
  void target_event(const std::string& method, const nlohmann::json& params);
  void lost(const std::shared_ptr<Pipe>& pipe);
  void forget_children(const std::string& session);
  void publish();

  Strand strand_;
  DevtoolsPipeLimits limits_;
  std::shared_ptr<Pipe> pipe_;  // strand only
  long long next_id_ = 1;
  std::map<long long, Reply> pending_;
  std::map<std::string, SessionSink> sessions_;
  std::map<std::string, std::string> children_;  // a child session -> the session it came through
  std::map<std::string, DevtoolsTarget> targets_;

  mutable std::mutex view_mutex_;
  bool connected_ = false;
  std::vector<DevtoolsTarget> view_targets_;
};

// A page target whose address begins with `prefix`.
bool lists_chatgpt_target(const std::vector<DevtoolsTarget>& targets, std::string_view prefix);

}  // namespace nw::chatgpt
