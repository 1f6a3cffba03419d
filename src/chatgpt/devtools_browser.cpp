/*
 * Relays the browser's DevTools protocol over a pair of pipe descriptors. Commands go out as JSON
 * ending in a NUL byte. Each incoming NUL-separated message is handled in one of three ways: it
 * answers a pending reply by id, it is routed to an attached session (or to a worker or frame
 * child of one) by sessionId, or it updates the target list. The pipe, pending replies, sessions,
 * children and targets are handled on strand_; send, attach, detach and call use that state
 * without dispatching, so they need to be called from the strand. Only connected_ and
 * view_targets_ are copied under view_mutex_ for readers on other threads. adopt swaps in a new
 * pipe, and lost tears one down, answering every pending reply with an error and calling every
 * session's on_detached.
 */
#include "chatgpt/devtools_browser.hpp"

#include <unistd.h>

#include <deque>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/json_strict.hpp"
#include "base/logging.hpp"

namespace nw::chatgpt {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A string member, or empty when it is missing or of another type: value() would throw.
std::string text_of(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// One browser connection, with both descriptors bound to the strand. partial, skipping and chunk
// carry read state from one read to the next. outgoing and writing keep at most one async_write in
// flight, always on the front string; a deque keeps that string in place while more are pushed.
struct DevtoolsBrowser::Pipe {
  Pipe(const Strand& strand, int to_browser, int from_browser) : writer(strand, to_browser), reader(strand, from_browser) {}
  asio::posix::stream_descriptor writer;
  asio::posix::stream_descriptor reader;
  std::string partial;      // the message being read
  bool skipping = false;    // the rest of an overlong message
  char chunk[64 * 1024];
  std::deque<std::string> outgoing;
  bool writing = false;
  // Set false by shut; handlers still queued for this pipe see it and return without touching the
  // browser's state.
  bool open = true;

  void shut() {
    open = false;
    boost::system::error_code ignored;
    writer.close(ignored);
    reader.close(ignored);
  }
};

// Built only as a shared_ptr so that shared_from_this works; every handler captures it, keeping
// the object alive until the handler has run.
std::shared_ptr<DevtoolsBrowser> DevtoolsBrowser::create(asio::any_io_executor executor, DevtoolsPipeLimits limits) {
  return std::shared_ptr<DevtoolsBrowser>(new DevtoolsBrowser(std::move(executor), limits));
}

DevtoolsBrowser::DevtoolsBrowser(asio::any_io_executor executor, DevtoolsPipeLimits limits)
    : strand_(asio::make_strand(std::move(executor))), limits_(limits) {}

// Takes ownership of both descriptors. If building the stream descriptors throws, they are closed
// here; otherwise the Pipe closes them.
void DevtoolsBrowser::adopt(int to_browser, int from_browser) {
  std::shared_ptr<Pipe> pipe;
  try {
    pipe = std::make_shared<Pipe>(strand_, to_browser, from_browser);
  } catch (const std::exception& error) {
    ::close(to_browser);
    ::close(from_browser);
    log::chatgpt().error("cannot watch ChatGPT's DevTools pipe: {}", error.what());
    return;
  }
  // The pipe is built off the strand and handed over by dispatch, so pipe_ is only ever replaced
  // on the strand.
  asio::dispatch(strand_, [self = shared_from_this(), pipe] { self->start(pipe); });
}

void DevtoolsBrowser::close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->pipe_) self->lost(self->pipe_);
  });
}

bool DevtoolsBrowser::connected() const {
  std::lock_guard lock(view_mutex_);
  return connected_;
}

std::vector<DevtoolsTarget> DevtoolsBrowser::targets() const {
  std::lock_guard lock(view_mutex_);
  return view_targets_;
}

void DevtoolsBrowser::start(std::shared_ptr<Pipe> pipe) {
  // An earlier pipe is torn down first, so its pending replies and sessions are failed before the
  // new connection is marked connected.
  if (pipe_) lost(pipe_);
  pipe_ = pipe;
  {
    std::lock_guard lock(view_mutex_);
    connected_ = true;
  }
  // The read loop keeps itself going: each completion calls read_more again until an error occurs
  // or the pipe is shut.
  read_more(pipe);
  // The browser lists what it has now as target events, then every change.
  send({{"method", "Target.setDiscoverTargets"}, {"params", {{"discover", true}}}}, nullptr);
}

void DevtoolsBrowser::read_more(std::shared_ptr<Pipe> pipe) {
  pipe->reader.async_read_some(
      asio::buffer(pipe->chunk), asio::bind_executor(strand_, [self = shared_from_this(), pipe](
                                                                  boost::system::error_code error, std::size_t size) {
        if (!pipe->open) return;
        if (error) {
          self->lost(pipe);
          return;
        }
        std::string_view data(pipe->chunk, size);
        // One chunk may hold the end of one message, several whole ones and the start of another;
        // e.g. "a\0bc" delivers "a" and leaves "bc" in partial for the next read.
        while (!data.empty()) {
          const auto end = data.find('\0');
          const auto piece = data.substr(0, end);
          if (!pipe->skipping) {
            // A message growing past max_message is dropped rather than buffered: partial is
            // cleared, and skipping discards every later piece up to its NUL.
            if (pipe->partial.size() + piece.size() > self->limits_.max_message) {
              log::chatgpt().warn("skipped a message from ChatGPT's window over {} bytes", self->limits_.max_message);
              pipe->partial.clear();
              pipe->skipping = true;
            } else {
              pipe->partial.append(piece);
            }
          }
          if (end == std::string_view::npos) break;
          // received runs reply and event callbacks that may shut this pipe, so open is checked
          // again before the loop touches it.
          if (!pipe->skipping) self->received(pipe->partial);
          if (!pipe->open) return;
          pipe->partial.clear();
          pipe->skipping = false;
          data.remove_prefix(end + 1);
        }
        self->read_more(pipe);
      }));
}

void DevtoolsBrowser::write_next(std::shared_ptr<Pipe> pipe) {
  // Only one write is in flight at a time, and each completion starts the next, so messages leave
  // in the order send queued them.
  if (pipe->writing || pipe->outgoing.empty() || !pipe->open) return;
  pipe->writing = true;
  asio::async_write(pipe->writer, asio::buffer(pipe->outgoing.front()),
                    asio::bind_executor(strand_, [self = shared_from_this(), pipe](boost::system::error_code error,
                                                                                   std::size_t) {
                      pipe->writing = false;
                      if (!pipe->open) return;
                      if (error) {
                        self->lost(pipe);
                        return;
                      }
                      // The front is popped only after its write completes, because the buffer
                      // given to async_write points into it.
                      pipe->outgoing.pop_front();
                      self->write_next(pipe);
                    }));
}

void DevtoolsBrowser::send(json command, Reply reply) {
  if (!pipe_ || !pipe_->open) {
    // With no connection the reply is called at once with the same -32000 error that lost gives,
    // rather than being kept.
    if (reply) reply({{"error", {{"code", -32000}, {"message", "ChatGPT's window is gone"}}}});
    return;
  }
  // The browser echoes the id in its response; a reply is stored only when there is one to call.
  const auto id = next_id_++;
  command["id"] = id;
  if (reply) pending_.emplace(id, std::move(reply));
  // Compact dump; the replace handler turns invalid UTF-8 in strings into U+FFFD instead of
  // throwing. The NUL appended next ends the message.
  pipe_->outgoing.push_back(command.dump(-1, ' ', false, json::error_handler_t::replace));
  pipe_->outgoing.back().push_back('\0');
  write_next(pipe_);
}

void DevtoolsBrowser::attach(const std::string& target_id, SessionSink sink,
                             std::function<void(std::optional<std::string>)> done) {
  // Refused with nullopt when there is no connection or when max_sessions sessions are already
  // attached.
  if (!pipe_ || sessions_.size() >= limits_.max_sessions) {
    done(std::nullopt);
    return;
  }
  auto shared_done = std::make_shared<decltype(done)>(std::move(done));
  send({{"method", "Target.attachToTarget"}, {"params", {{"targetId", target_id}, {"flatten", true}}}},
       [this, sink = std::move(sink), shared_done](const json& answer) mutable {
         // contains is checked before each operator[] because indexing a const json at a missing
         // key is undefined. The error answer from lost has no result, so done then gets nullopt.
         const auto* session = answer.contains("result") && answer["result"].is_object() && answer["result"].contains("sessionId")
                                   ? &answer["result"]["sessionId"]
                                   : nullptr;
         if (!session || !session->is_string() || !pipe_) {
           (*shared_done)(std::nullopt);
           return;
         }
         sessions_[session->get<std::string>()] = std::move(sink);
         (*shared_done)(session->get<std::string>());
       });
}

void DevtoolsBrowser::detach(const std::string& session) {
  // An unknown or already removed session is ignored, so a second detach sends nothing; its
  // children are dropped before the browser is told.
  if (sessions_.erase(session) == 0) return;
  forget_children(session);
  send({{"method", "Target.detachFromTarget"}, {"params", {{"sessionId", session}}}}, nullptr);
}

void DevtoolsBrowser::call(const std::string& session, const std::string& child, const std::string& method,
                           const json* params, Reply reply) {
  // A call for a session not attached here is dropped without calling the reply.
  if (!sessions_.contains(session)) return;
  if (!child.empty()) {
    const auto owner = children_.find(child);
    if (owner == children_.end() || owner->second != session) {
      // Never another client's session, nor the page's in its place.
      if (reply) reply({{"error", {{"code", -32001}, {"message", "Session with given id not found."}}}});
      return;
    }
  }
  // With flattened sessions the command names its target by sessionId: the child's when one is
  // given, else the attached session's.
  json command{{"method", method}, {"sessionId", child.empty() ? session : child}};
  if (params) command["params"] = *params;
  send(std::move(command), std::move(reply));
}

void DevtoolsBrowser::received(std::string_view text) {
  // Deep nesting only comes from a page's own values; a tree of them is never built.
  auto message = nw::json::parse_bounded(text);
  if (!message.is_object()) return;
  // A message with an id answers one of our commands; an id that is not an integer, or that
  // matches nothing pending, is ignored. The entry is erased before the reply runs, so a reply
  // that sends again cannot disturb the iterator.
  if (auto id = message.find("id"); id != message.end()) {
    if (!id->is_number_integer()) return;
    auto waiting = pending_.find(id->get<long long>());
    if (waiting == pending_.end()) return;
    auto reply = std::move(waiting->second);
    pending_.erase(waiting);
    reply(message);
    return;
  }
  const auto method = text_of(message, "method");
  const auto params = message.find("params");
  const auto session = message.find("sessionId");
  // Messages without a string sessionId come from the browser itself and are only used for the
  // target list.
  if (session == message.end() || !session->is_string()) {
    if (params != message.end() && params->is_object()) target_event(method, *params);
    return;
  }
  // The session's own events, or those of a worker or frame attached through it.
  std::string root = session->get<std::string>();
  // A session not attached here may be a child attached under one; it is mapped to its root
  // through children_, and events from sessions unknown to both maps are dropped.
  const bool from_child = !sessions_.contains(root);
  if (from_child) {
    const auto owner = children_.find(root);
    if (owner == children_.end()) return;
    root = owner->second;
  }
  auto sink = sessions_.find(root);
  if (sink == sessions_.end()) return;
  if (params != message.end() && params->is_object()) {
    const auto child = params->find("sessionId");
    if (child != params->end() && child->is_string()) {
      if (method == "Target.attachedToTarget") {
        // Children are recorded only up to max_child_sessions; events from any beyond that are
        // dropped at the children_ lookup above.
        if (children_.size() < limits_.max_child_sessions) {
          children_[child->get<std::string>()] = root;
        } else {
          log::chatgpt().warn("ChatGPT's page has over {} workers and frames attached; more are not relayed",
                              limits_.max_child_sessions);
        }
      } else if (method == "Target.detachedFromTarget") {
        const auto known = children_.find(child->get<std::string>());
        // A detach is honoured only for a child owned by this root, so one session's events cannot
        // remove another's child.
        if (known != children_.end() && known->second == root) children_.erase(known);
      }
    }
  }
  // The root's own sessionId is removed from its events, while a child's event keeps its sessionId
  // so the client can tell which child sent it.
  if (!from_child) message.erase("sessionId");
  // on_event is copied out before the call, so the handler may erase this session's entry without
  // destroying the function that is running.
  auto on_event = sink->second.on_event;
  on_event(std::move(message));
}

void DevtoolsBrowser::target_event(const std::string& method, const json& params) {
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const auto info = params.find("targetInfo");
    if (info == params.end() || !info->is_object()) return;
    DevtoolsTarget target{text_of(*info, "targetId"), text_of(*info, "type"), text_of(*info, "title"),
                          text_of(*info, "url")};
    if (target.id.empty()) return;
    // New targets past max_targets are ignored, while known ones still update; each change
    // republishes the whole list.
    if (!targets_.contains(target.id) && targets_.size() >= limits_.max_targets) return;
    targets_[target.id] = std::move(target);
    publish();
  } else if (method == "Target.targetDestroyed") {
    if (targets_.erase(text_of(params, "targetId")) > 0) publish();
  } else if (method == "Target.detachedFromTarget") {
    // The browser detached one of our sessions; it and its children are removed before on_detached
    // runs, so the callback already sees the session gone.
    auto sink = sessions_.find(text_of(params, "sessionId"));
    if (sink == sessions_.end()) return;
    auto on_detached = std::move(sink->second.on_detached);
    forget_children(sink->first);
    sessions_.erase(sink);
    if (on_detached) on_detached();
  }
}

// The copy is built before taking view_mutex_, so the lock only covers the swap that targets()
// reads.
void DevtoolsBrowser::publish() {
  std::vector<DevtoolsTarget> now;
  now.reserve(targets_.size());
  for (const auto& [id, target] : targets_) now.push_back(target);
  std::lock_guard lock(view_mutex_);
  view_targets_ = std::move(now);
}

// Only the current pipe is torn down, so a late error from a replaced pipe does nothing. All state
// is moved out and cleared before any callback runs. A callback that sends or attaches therefore
// finds no connection and gets the -32000 error or nullopt.
void DevtoolsBrowser::lost(const std::shared_ptr<Pipe>& pipe) {
  if (pipe != pipe_) return;
  pipe->shut();
  pipe_.reset();
  // A moved-from map is only valid in an unspecified state, so clear makes sure it is empty.
  auto pending = std::move(pending_);
  pending_.clear();
  targets_.clear();
  auto sessions = std::move(sessions_);
  sessions_.clear();
  children_.clear();
  {
    std::lock_guard lock(view_mutex_);
    connected_ = false;
    view_targets_.clear();
  }
  const json gone{{"error", {{"code", -32000}, {"message", "ChatGPT's window is gone"}}}};
  for (auto& [id, reply] : pending) reply(gone);
  for (auto& [id, sink] : sessions) {
    if (sink.on_detached) sink.on_detached();
  }
}

void DevtoolsBrowser::forget_children(const std::string& session) {
  std::erase_if(children_, [&](const auto& entry) { return entry.second == session; });
}

// True when any target of type "page" has a URL beginning with prefix; workers and other target
// types do not count.
bool lists_chatgpt_target(const std::vector<DevtoolsTarget>& targets, std::string_view prefix) {
  for (const auto& target : targets) {
    if (target.type == "page" && std::string_view(target.url).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace nw::chatgpt
