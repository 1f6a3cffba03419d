// Work handed to the main thread runs there or not at all, also once its loop has ended
// and another thread takes over the main context.
#include "shell/gtk/main_loop.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace nw::shell::gtk {
namespace {

class Workers {
 public:
  // Each worker alternates a fire-and-forget post and an awaited call, recording
  // which thread ran the work, until stopped.
  Workers(MainThreadQueue& queue, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &queue] {
        while (!stop_) {
          queue.post([this] { record(); });
          int answer = call_on_main(queue, [this] { record(); return 1; }, 0);
          (answer == 1 ? answered_ : refused_)++;
        }
      });
    }
  }
  ~Workers() { join(); }
  void join() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  void record() {
    ++runs_;
    if (std::this_thread::get_id() != main_) ++off_main_;
  }

  const std::thread::id main_ = std::this_thread::get_id();
  std::atomic<bool> stop_{false};
  std::atomic<int> runs_{0}, off_main_{0}, answered_{0}, refused_{0};
  std::vector<std::thread> threads_;
};

TEST(MainThreadQueue, WorkRunsOnlyOnTheMainThreadAndIsRefusedOnceTheLoopHasEnded) {
  MainThreadQueue queue;
  queue.open();
  Workers workers(queue, 4);
  while (workers.runs_ < 500) g_main_context_iteration(nullptr, TRUE);
  queue.close();

  // Refusals now come at once; and a thread that iterates the released main context
  // finds nothing of ours to run.
  const int runs_at_close = workers.runs_;
  const int refused_at_close = workers.refused_;
  std::thread intruder([] {
    for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
  });
  while (workers.refused_ < refused_at_close + 200) std::this_thread::yield();
  intruder.join();
  workers.join();

  EXPECT_EQ(workers.off_main_, 0);
  EXPECT_GT(workers.answered_, 0);
  EXPECT_EQ(workers.runs_, runs_at_close);
  EXPECT_FALSE(queue.post([] { ADD_FAILURE() << "ran after close"; }));
}

TEST(MainThreadQueue, TheMainThreadRunsItsOwnCallsInlineEvenAfterClose) {
  MainThreadQueue queue;
  queue.open();
  queue.close();
  EXPECT_EQ(call_on_main(queue, [] { return 7; }, 0), 7);
}

TEST(MainThreadQueue, QueuedWorkIsDroppedAtCloseAndItsWaiterAnswered) {
  MainThreadQueue queue;
  queue.open();
  std::atomic<bool> ran{false};
  std::atomic<int> answer{-1};
  std::thread waiter([&] { answer = call_on_main(queue, [&] { ran = true; return 1; }, 0); });
  // Close without ever iterating the loop: the queued call must not hang its caller.
  while (queue.pending() == 0) std::this_thread::yield();
  queue.close();
  waiter.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(answer, 0);
}

}  // namespace
}  // namespace nw::shell::gtk
