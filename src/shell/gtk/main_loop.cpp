#include "shell/gtk/main_loop.hpp"

#include <exception>

#include <glib.h>

#include "base/logging.hpp"

namespace nw::shell::gtk {

MainThreadQueue::~MainThreadQueue() { close(); }

void MainThreadQueue::open() {
  std::lock_guard lock(mutex_);
  main_thread_ = std::this_thread::get_id();
  open_ = true;
}

void MainThreadQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    if (source_id_ != 0) g_source_remove(source_id_);
    source_id_ = 0;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped call's promise wakes its waiting thread.
  dropped.clear();
}

bool MainThreadQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  queue_.push_back(std::move(work));
  if (source_id_ == 0) {
    // An idle source on the default context runs only where that context is iterated:
    // the main loop. Nothing here ever runs it on the posting thread.
    source_id_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<MainThreadQueue*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return true;
}

bool MainThreadQueue::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

std::size_t MainThreadQueue::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MainThreadQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    source_id_ = 0;
    if (!open_ || std::this_thread::get_id() != main_thread_) return;
    batch.swap(queue_);
  }
  for (auto& work : batch) {
    // An exception must not unwind through GLib's frames (that ends the process) nor
    // cost the rest of the batch.
    try {
      work();
    } catch (const std::exception& error) {
      log::app().error("work on the main thread failed: {}", error.what());
    } catch (...) {
      log::app().error("work on the main thread failed");
    }
  }
}

}  // namespace nw::shell::gtk
