#pragma once
// Every period, window, wait and back-off of the ChatGPT supervision in one record,
// with the clock they are measured on; tests shorten them and move the clock.

#include <chrono>
#include <cstdint>
#include <functional>

namespace nw::chatgpt {

struct SupervisionTiming {
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  std::uint16_t debug_port = 9222;
  ms loop_period{3000};
  ms settle{45000};            // no forced restart this long after a relaunch
  ms young_restart{10000};     // a restart younger than this is not checked for a held port
  ms attach_grace{15000};      // a sidecar attaching is left alone this long
  ms reload_window{5000};      // a page gone this briefly while the port answers is reloading
  ms notice_window{60000};     // one notice of a kind per window
  ms replaced_recheck{1000};   // pause before asking again whether a settling ChatGPT was replaced
  ms port_wait_step{500};
  int port_wait_tries = 30;
  ms attach_wait_step{500};
  int attach_wait_checks = 6;
  ms backoff_base{30000};
  ms backoff_cap{300000};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

}  // namespace nw::chatgpt
