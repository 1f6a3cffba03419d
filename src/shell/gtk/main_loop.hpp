#pragma once
// Hands work to the GTK main thread from any thread.
//
// Work posted here runs on the main thread or not at all: the queue is open only
// while the main thread runs its event loop. Closing it drops what is still queued,
// which settles the futures of waiting callers with an error at once, and refuses
// everything posted afterwards. (GLib's own invoke would run the work inline on the
// posting thread once the loop has released the main context, racing the teardown.)

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace nw::shell::gtk {

class MainThreadQueue {
 public:
  MainThreadQueue() = default;
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // Called on the main thread when its loop starts and after it has ended.
  void open();
  void close();

  // False when the queue is closed; `work` is then destroyed without running.
  bool post(std::function<void()> work);

  bool on_main_thread() const;
  std::size_t pending() const;

 private:
  void drain();

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool open_ = false;
  unsigned source_id_ = 0;  // the idle source that drains the queue, 0 when none
  std::thread::id main_thread_;
};

// Runs `work` on the main thread and waits for its result; runs it inline when already
// there. When the loop is not running, or ends before the work gets its turn, it
// answers `when_ended` at once and `work` never runs.
template <class Work, class R = std::invoke_result_t<Work>>
R call_on_main(MainThreadQueue& queue, Work work, R when_ended) {
  if (queue.on_main_thread()) return work();
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  // Only the queued work holds the promise, so dropping the work breaks it and wakes us.
  auto run = [promise = std::move(promise), work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  if (!queue.post(std::move(run))) return when_ended;
  try {
    return result.get();
  } catch (const std::future_error&) {  // dropped unrun: the loop has ended
    return when_ended;
  }  // anything the work itself threw reaches the caller, on its own thread
}

}  // namespace nw::shell::gtk
