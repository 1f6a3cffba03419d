#pragma once
// Who listens on ChatGPT's debug port. On Linux the answer comes from the listening
// socket's owner, not from the pages it lists: our own window may be on a sign-in page
// of another site, and somebody else's browser may list a chatgpt.com tab.

#include <cstdint>
#include <functional>

namespace nw::platform {

enum class PortHolder {
  Nobody,  // nothing listens where a connection to 127.0.0.1 would land
  Ours,    // every such listener belongs to ChatGPT's window (our profile, our user)
  Other,   // at least one belongs to another program or another user
};

// Answers for a port; may read the process table, so it blocks for a moment.
using PortHolderLookup = std::function<PortHolder(std::uint16_t port)>;

}  // namespace nw::platform
