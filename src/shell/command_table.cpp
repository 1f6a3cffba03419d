/*
 * Keeps commands by name with their argument specs and the place they run. invoke looks a name up
 * and checks the JSON arguments against the specs, replying with an error straight away for an
 * unknown name or bad arguments. It then runs a sync command through the shell's main-thread
 * queue, or spawns an async one as a coroutine on the shell's runtime executor. An exception from
 * either kind is logged by failure_text and becomes the error reply.
 */
#include "shell/command_table.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/logging.hpp"
#include "net/runtime.hpp"

namespace nw::shell {

namespace {

bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::Boolean:
      return value.is_boolean();
    case ArgType::String:
      return value.is_string();
    case ArgType::Any:
      return true;
  }
  // Reached only for a value outside the enumeration, which then fails the check.
  return false;
}

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::String:
      return "a string";
    case ArgType::Any:
      return "a value";
  }
  return "a value";
}

// Logs a command's exception, whatever its type, and gives the text its reply carries.
std::string failure_text(const std::string& command, std::exception_ptr failure) {
  std::string text;
  try {
    // Rethrowing is how the message of an exception held in an exception_ptr is reached; a type
    // not derived from std::exception gets the generic text.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
    text = "unexpected failure";
  }
  log::app().error("command {} failed: {}", command, text);
  return text;
}

}  // namespace

Status check_arguments(const std::string& command, const std::vector<ArgSpec>& specs, const nlohmann::json& args) {
  // A null value passes only for a command that declares no arguments; otherwise it must be an
  // object, and members beyond the specs are not rejected.
  if (!args.is_object() && !(args.is_null() && specs.empty())) {
    return Err{fmt::format("invalid arguments for command {}: expected an object", command)};
  }
  // Specs are checked in their declared order, so the first missing or mistyped argument is the
  // one reported.
  for (const auto& wanted : specs) {
    auto found = args.find(wanted.name);
    if (found == args.end()) {
      return Err{fmt::format("invalid argument `{}` for command {}: missing", wanted.name, command)};
    }
    if (!has_type(*found, wanted.type)) {
      return Err{fmt::format("invalid argument `{}` for command {}: expected {}", wanted.name, command,
                             type_name(wanted.type))};
    }
  }
  return ok_status();
}

void CommandTable::add_sync(std::string name, std::vector<ArgSpec> args, SyncCommand run) {
  // Adding a name that exists replaces its command; only the function matching runs_on is filled
  // in.
  commands_[std::move(name)] = Command{std::move(args), RunsOn::MainThread, std::move(run), {}};
}

void CommandTable::add_async(std::string name, std::vector<ArgSpec> args, AsyncCommand run) {
  commands_[std::move(name)] = Command{std::move(args), RunsOn::TaskRunner, {}, std::move(run)};
}

void CommandTable::invoke(Shell& shell, const std::string& name, nlohmann::json args, std::string window_label,
                          ReplyFn reply) const {
  auto found = commands_.find(name);
  if (found == commands_.end()) {
    reply(Err{fmt::format("unknown command {}", name)});
    return;
  }
  const Command& command = found->second;
  if (auto checked = check_arguments(name, command.args, args); !checked) {
    reply(Err{checked.error()});
    return;
  }

  // call is moved into whichever closure runs the command, so args and window_label are not used
  // after this.
  CommandCall call{shell, std::move(args), std::move(window_label)};
  if (command.runs_on == RunsOn::MainThread) {
    shell.run_on_main([run = command.sync, call = std::move(call), reply = std::move(reply), name]() mutable {
      // Only gives result a value before the try; every path through the try or the catch
      // overwrites it.
      Reply result = Err{""};
      try {
        result = run(call);
      } catch (...) {
        result = Err{failure_text(name, std::current_exception())};
      }
      reply(std::move(result));
    });
    return;
  }
  // reply is copied, not moved, because the completion handler below needs its own copy for the
  // failure case.
  auto task = [run = command.async, call = std::move(call), reply]() mutable -> boost::asio::awaitable<void> {
    reply(co_await run(std::move(call)));
  };
  // The completion handler replies only when the coroutine ended with an exception; on success the
  // task has already replied with the command's result.
  boost::asio::co_spawn(shell.runtime().executor(), std::move(task), [reply, name](std::exception_ptr failure) {
    if (failure) reply(Err{failure_text(name, failure)});
  });
}

}  // namespace nw::shell
