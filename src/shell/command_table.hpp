#pragma once
// The page bridge's dispatch table: commands by exact name, each declaring its
// arguments and whether it runs on the main thread or on the async runner.
// Every invocation gets exactly one reply: a JSON value or an error text.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace nw::shell {

using Reply = Result<nlohmann::ordered_json>;
using ReplyFn = std::function<void(Reply)>;

enum class ArgType { Boolean, String, Any };
enum class RunsOn { MainThread, TaskRunner };

struct ArgSpec {
  std::string name;
  ArgType type;
};

struct CommandCall {
  Shell& shell;
  nlohmann::json args;  // validated against the command's ArgSpecs
  std::string window_label;
};

using SyncCommand = std::function<Reply(CommandCall&)>;
using AsyncCommand = std::function<boost::asio::awaitable<Reply>(CommandCall)>;

class CommandTable {
 public:
  void add_sync(std::string name, std::vector<ArgSpec> args, SyncCommand run);
  void add_async(std::string name, std::vector<ArgSpec> args, AsyncCommand run);

  // Looks the command up, checks its arguments and runs it where it declared;
  // `reply` is called once, from whichever thread the command finished on.
  void invoke(Shell& shell, const std::string& name, nlohmann::json args, std::string window_label,
              ReplyFn reply) const;

 private:
  struct Command {
    std::vector<ArgSpec> args;
    RunsOn runs_on;
    SyncCommand sync;
    AsyncCommand async;
  };
  std::map<std::string, Command, std::less<>> commands_;
};

// The argument check on its own: an error text naming the argument, or success.
Status check_arguments(const std::string& command, const std::vector<ArgSpec>& specs, const nlohmann::json& args);

}  // namespace nw::shell
