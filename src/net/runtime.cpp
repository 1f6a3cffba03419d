/*
 * Starts the io_context's worker threads at construction and stops everything in stop, which the
 * destructor also calls.
 */
#include "net/runtime.hpp"

namespace nw::net {

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : keep_running_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Dropping the guard lets run return once idle; io_.stop ends it at once.
  keep_running_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  blocking_.join();
}

}  // namespace nw::net
