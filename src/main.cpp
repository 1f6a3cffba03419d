#include "lib/logging.hpp"

int main() {
  nw::log::init();
  nw::log::app().error("the desktop shell is not built yet");
  return 1;
}
