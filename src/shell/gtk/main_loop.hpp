#pragma once
// Hands work to the GTK main loop from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <glib.h>

namespace nw::shell::gtk {

inline void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

inline bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `work` on the main loop and waits for its result; runs it inline when already
// there. Once the loop has ended (`loop_running` false) nothing would run the work, so
// the wait gives up and answers `when_ended` instead of hanging the calling thread.
template <class Work, class R = std::invoke_result_t<Work>>
R call_on_main(Work work, const std::atomic<bool>& loop_running, R when_ended) {
  if (on_main_thread()) return work();
  if (!loop_running) return when_ended;
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  post_to_main([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!loop_running) return when_ended;
  }
  return result.get();
}

}  // namespace nw::shell::gtk
