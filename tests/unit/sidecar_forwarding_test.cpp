// Health classification, /cdp-start, and the forwarding of dashboard requests, against
// in-process servers.
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.hpp"
#include "fake_shell.hpp"
#include "net/runtime.hpp"
#include "sidecar/health_loop.hpp"
#include "test_http_server.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sidecar::SidecarStatus;
using Kind = SidecarStatus::Kind;

struct HealthCase {
  const char* name;
  const char* body;
  std::optional<SidecarStatus> status;
};
void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class HealthAnswer : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthAnswer, ReadsAsTheStatus) { EXPECT_EQ(sidecar::classify_health(GetParam().body), GetParam().status); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, HealthAnswer,
    ::testing::Values(HealthCase{"ReadyWithError", R"({"ready":true,"error":"x"})", SidecarStatus{Kind::Ready, {}}},
                      HealthCase{"LoadingWithError", R"({"loading":true,"error":"x"})",
                                 SidecarStatus{Kind::LoadingModel, {}}},
                      HealthCase{"Empty", "{}", SidecarStatus{Kind::Starting, {}}},
                      HealthCase{"OnlyError", R"({"error":"model file broken"})",
                                 SidecarStatus::error("model file broken")},
                      HealthCase{"NullError", R"({"error":null})", SidecarStatus{Kind::Starting, {}}},
                      HealthCase{"WrongTypeIsNoAnswer", R"({"ready":"yes"})", std::nullopt},
                      HealthCase{"ErrorOfWrongType", R"({"error":5})", std::nullopt},
                      HealthCase{"NotJson", "<html>", std::nullopt},
                      HealthCase{"NotAnObject", "[]", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SidecarStatusJson, TagAndMessageOnlyForErrors) {
  EXPECT_EQ(nlohmann::ordered_json(SidecarStatus::error("boom")).dump(), R"({"status":"error","message":"boom"})");
  EXPECT_EQ(nlohmann::ordered_json(SidecarStatus{Kind::LoadingModel, {}}).dump(), R"({"status":"loadingModel"})");
}

// A sidecar stand-in in this process: records requests, answers from a table by path.
class FakeSidecarServer {
 public:
  explicit FakeSidecarServer(std::map<std::string, test::TestReply> replies)
      : replies_(std::move(replies)), server_([this](const test::TestRequest& request) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          auto found = replies_.find(request.target);
          return found == replies_.end() ? test::TestReply{} : found->second;
        }) {}
  net::Endpoint endpoint() const { return {"127.0.0.1", server_.port()}; }
  std::vector<test::TestRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int count(const std::string& target) {
    int n = 0;
    for (const auto& request : requests()) n += request.target == target;
    return n;
  }

 private:
  std::map<std::string, test::TestReply> replies_;
  std::mutex mutex_;
  std::vector<test::TestRequest> requests_;
  test::TestHttpServer server_;
};

struct CdpCase {
  const char* name;
  test::TestReply cdp_status;
  int cdp_starts;
};
void PrintTo(const CdpCase& c, std::ostream* os) { *os << c.name; }

class ReadySidecar : public ::testing::TestWithParam<CdpCase> {};

TEST_P(ReadySidecar, IsAskedToAttachOnlyWhileItSaysItIsNot) {
  FakeSidecarServer server({{"/health", {500, R"({"ready":true})"}}, {"/cdp-status", GetParam().cdp_status}});
  sidecar::SidecarConfig config;  // no child: a ready answer needs none
  config.port = server.endpoint().port;
  sidecar::Sidecar supervisor(config);
  net::Runtime runtime(1, 1);
  sidecar::HealthLoopConfig loop;
  loop.endpoint = server.endpoint();
  auto status = runtime.block_on(sidecar::poll_once(supervisor, runtime.blocking_pool(), loop));
  EXPECT_EQ(status.kind, Kind::Ready);  // whatever the HTTP status
  EXPECT_EQ(server.count("/cdp-start"), GetParam().cdp_starts);
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadySidecar,
                         ::testing::Values(CdpCase{"NotConnected", {200, R"({"connected":false})"}, 1},
                                           CdpCase{"ConnectedMissing", {200, "{}"}, 1},
                                           CdpCase{"Connected", {200, R"({"connected":true})"}, 0},
                                           CdpCase{"NotJson", {200, "nope"}, 0},
                                           CdpCase{"WrongType", {200, R"({"connected":"no"})"}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class Forwarding : public ::testing::Test {
 protected:
  using Reply = shell::Reply;
  Reply invoke(const std::string& command, json args) {
    shell::CommandTable table;
    commands::add_forwarding_commands(table, server_.endpoint());
    std::promise<Reply> promise;
    auto answer = promise.get_future();
    table.invoke(shell_, command, std::move(args), "main", [&](Reply reply) { promise.set_value(std::move(reply)); });
    return answer.get();
  }

  FakeSidecarServer server_{{{"/session/clear", {200, ""}},
                             {"/desktop/entities", {200, R"({"b":1,"a":2})"}},
                             {"/desktop/model-status", {404, R"({"error":404})"}},
                             {"/desktop/model-test", {400, R"({"error":"model not found"})"}},
                             {"/desktop/detection", {500, "plain text"}},
                             {"/activity", {200, "not json"}}}};
  test::FakeShell shell_;
};

TEST_F(Forwarding, RequestsGoOutAsTheSidecarExpects) {
  EXPECT_EQ(invoke("clear_session", json::object()).value(), (nlohmann::ordered_json{{"error", ""}}));
  auto entities = invoke("set_entities", {{"list", {{"x"}, 3}}});
  EXPECT_EQ(entities.value().dump(), R"({"b":1,"a":2})");  // the sidecar's order kept
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(json::parse(requests[1].body), (json{{"list", {{"x"}, 3}}}));
}

TEST_F(Forwarding, FailuresBecomeTheTextsThePageShows) {
  EXPECT_EQ(invoke("model_status", {{"query", json::object()}}).error(), "request failed");
  EXPECT_EQ(invoke("model_test", {{"query", {{"baseUrl", "x"}}}}).error(), "model not found");
  EXPECT_EQ(invoke("set_detection", {{"patch", json::object()}}).error(), "plain text");
  EXPECT_EQ(invoke("get_activity", json::object()).value(), (nlohmann::ordered_json{{"error", "not json"}}));
  EXPECT_EQ(invoke("set_entities", json::object()).error(), "invalid argument `list` for command set_entities: missing");
}

TEST(ForwardingWithoutSidecar, SaysItIsStillStarting) {
  net::Runtime runtime(1, 1);
  auto answer = runtime.block_on(
      commands::sidecar_send("GET", "/activity", std::nullopt, 1s, {"127.0.0.1", test::unused_port()}));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().starts_with("NimbusWard is still starting (")) << answer.error();
}

}  // namespace
}  // namespace nw
