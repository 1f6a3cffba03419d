#include "shell/command_table.hpp"

#include <future>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "log_capture.hpp"

namespace nw::shell {
namespace {

using nlohmann::json;

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() {
    table_.add_sync("echo", {{"text", ArgType::String}}, [this](CommandCall& call) -> Reply {
      ++runs_;
      return nlohmann::ordered_json(call.args["text"]);
    });
    table_.add_async("set_flag", {{"enabled", ArgType::Boolean}},
                     [this](CommandCall call) -> boost::asio::awaitable<Reply> {
                       ++runs_;
                       co_return nlohmann::ordered_json(call.args["enabled"].get<bool>() ? "on" : "off");
                     });
    table_.add_async("fails", {}, [](CommandCall) -> boost::asio::awaitable<Reply> { co_return Err{"boom"}; });
    table_.add_sync("throws_text", {}, [](CommandCall&) -> Reply { throw std::runtime_error("broken"); });
    table_.add_sync("throws_int", {}, [](CommandCall&) -> Reply { throw 42; });
    table_.add_async("async_throws_int", {}, [](CommandCall) -> boost::asio::awaitable<Reply> {
      throw 42;
      co_return nlohmann::ordered_json(nullptr);
    });
    table_.add_async("forward", {{"patch", ArgType::Any}}, [](CommandCall call) -> boost::asio::awaitable<Reply> {
      co_return nlohmann::ordered_json(call.args["patch"]);
    });
  }

  Reply invoke(const std::string& name, json args) {
    std::promise<Reply> promise;
    auto answer = promise.get_future();
    table_.invoke(shell_, name, std::move(args), "main", [&](Reply reply) { promise.set_value(std::move(reply)); });
    return answer.get();
  }

  test::FakeShell shell_;
  CommandTable table_;
  std::atomic<int> runs_{0};
};

TEST_F(CommandTableTest, SyncAndAsyncCommandsReplyWithTheirValues) {
  EXPECT_EQ(invoke("echo", {{"text", "hi"}}).value(), "hi");
  EXPECT_EQ(invoke("set_flag", {{"enabled", false}}).value(), "off");
  EXPECT_EQ(invoke("forward", {{"patch", {{"a", 1}}}}).value()["a"], 1);
  EXPECT_EQ(runs_, 2);
}

TEST_F(CommandTableTest, CommandErrorBecomesTheReplyText) {
  auto reply = invoke("fails", json::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "boom");
}

TEST_F(CommandTableTest, AnyExceptionBecomesAnErrorReplyAndALogLine) {
  struct Case {
    const char* command;
    const char* error;
  };
  for (auto [command, error] : {Case{"throws_text", "broken"}, Case{"throws_int", "unexpected failure"},
                                Case{"async_throws_int", "unexpected failure"}}) {
    test::LogCapture logs;
    auto reply = invoke(command, json::object());
    ASSERT_FALSE(reply.ok()) << command;
    EXPECT_EQ(reply.error(), error);
    EXPECT_TRUE(logs.contains(log::kAppTarget, spdlog::level::err, std::string("command ") + command + " failed: " + error));
  }
}

struct BadCall {
  const char* name;
  json args;
  const char* error;
};
void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name << " " << c.args.dump(); }

class RejectedCall : public CommandTableTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(RejectedCall, GetsAnErrorAndTheCommandDoesNotRun) {
  auto reply = invoke(GetParam().name, GetParam().args);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), GetParam().error);
  EXPECT_EQ(runs_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RejectedCall,
    ::testing::Values(BadCall{"set_flag", json::object(), "invalid argument `enabled` for command set_flag: missing"},
                      BadCall{"set_flag", {{"enabled", "yes"}},
                              "invalid argument `enabled` for command set_flag: expected a boolean"},
                      BadCall{"echo", {{"text", 3}}, "invalid argument `text` for command echo: expected a string"},
                      BadCall{"echo", json::array(), "invalid arguments for command echo: expected an object"},
                      BadCall{"forward", json::object(), "invalid argument `patch` for command forward: missing"},
                      BadCall{"Echo", {{"text", "hi"}}, "unknown command Echo"},
                      BadCall{"nope", json::object(), "unknown command nope"}));

}  // namespace
}  // namespace nw::shell
