#pragma once
// The one object that supervises the ChatGPT desktop app: the platform handle, the
// relaunch bookkeeping under its lock, the notice hook with its de-duplication, the
// timestamps that tell a page reload or a sidecar attach from an outage, and four flags.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "chatgpt/notice_kind.hpp"
#include "chatgpt/probe_set.hpp"
#include "chatgpt/relaunch.hpp"
#include "chatgpt/supervision_timing.hpp"
#include "net/runtime.hpp"
#include "platform.hpp"

namespace nw::chatgpt {

struct ChatGptStatus {
  bool installed = false;
  bool running = false;
  bool cdpReady = false;
  bool portBlocked = false;
};
void to_json(nlohmann::ordered_json& out, const ChatGptStatus& status);

using Notifier = std::function<void(Notice)>;

class ChatGptLauncher {
 public:
  using TimePoint = SupervisionTiming::Clock::time_point;

  // `blocking` runs the platform's calls, which wait for external tools for seconds.
  ChatGptLauncher(std::shared_ptr<Platform> platform, std::shared_ptr<const ProbeSet> probes,
                  boost::asio::thread_pool& blocking, SupervisionTiming timing = {});

  // Only the first call has an effect; notices raised before it are dropped.
  void set_notifier(std::shared_ptr<const Notifier> notifier);
  // Shows a notice unless the same kind was shown within the notice window.
  void notify(Notice kind);

  void mark_our_page();
  void clear_our_page();
  std::optional<std::chrono::milliseconds> page_age() const;
  // True while the sidecar has been up beside ChatGPT's page for less than the grace.
  bool attach_pending(bool pending);
  void clear_attach();
  // The sidecar is attached: ends the grace and announces it after a restart.
  void attached();
  // Another program holds the debug port; logs and notifies once until a relaunch.
  // Asks the platform whether ChatGPT runs, so it blocks for as long as that takes.
  void closing_for_port();
  // Sets `quitting` and closes ChatGPT unless its installer runs; blocks up to ~8 s.
  void quit_with_nimbusward();

  boost::asio::awaitable<ChatGptStatus> status();
  boost::asio::awaitable<bool> leave_page_reload_alone();
  // ChatGPT's window holds the debug port but shows no ChatGPT page (signing in on
  // another site, a checkout page): it is ours and is never closed or restarted for it.
  // Logs that it is left alone. Call only when ChatGPT's page is not listed.
  boost::asio::awaitable<bool> window_away_from_chatgpt();
  // Makes ChatGPT run with the debug port and waits for the sidecar to attach.
  boost::asio::awaitable<bool> ensure(bool force);

  // Runs a platform call on the blocking pool.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work>> blocking(Work work) {
    co_return co_await net::run_blocking(blocking_, std::move(work));
  }

  std::optional<RelaunchLock::Guard> try_relaunch() { return relaunch_lock_.try_lock(); }
  // The relaunch bookkeeping is reset only where the lock is free right now.
  void reset_relaunch_if_free();

  Platform& platform() { return *platform_; }
  const ProbeSet& probes() const { return *probes_; }
  const SupervisionTiming& timing() const { return timing_; }
  TimePoint now() const { return timing_.now(); }

  bool quitting() const { return quitting_; }
  bool closed_for_port() const { return closed_for_port_; }
  // Returns whether it was false before: the "just installed" transition.
  bool mark_installed() { return !was_installed_.exchange(true); }
  void clear_announce_connected() { announce_connected_ = false; }

 private:
  // The second and third stages of ensure, holding the relaunch lock.
  boost::asio::awaitable<bool> relaunch_holding(RelaunchLock::Guard& relaunch, bool force);
  boost::asio::awaitable<bool> await_port_then_attach(RelaunchLock::Guard& relaunch);
  boost::asio::awaitable<void> close_for_port(RelaunchLock::Guard& relaunch);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds span);

  std::shared_ptr<Platform> platform_;
  std::shared_ptr<const ProbeSet> probes_;
  boost::asio::thread_pool& blocking_;
  SupervisionTiming timing_;
  RelaunchLock relaunch_lock_;

  mutable std::mutex notifier_mutex_;
  std::shared_ptr<const Notifier> notifier_;
  std::mutex notified_mutex_;
  std::map<Notice, TimePoint> notified_;
  std::mutex attach_mutex_;
  std::optional<TimePoint> attach_since_;
  mutable std::mutex page_mutex_;
  std::optional<TimePoint> our_page_;

  std::atomic<bool> was_installed_;
  std::atomic<bool> closed_for_port_{false};
  std::atomic<bool> announce_connected_{false};
  std::atomic<bool> quitting_{false};
};

}  // namespace nw::chatgpt
