/*
 * Checks the bridge between the shell and its web pages: parsing messages a page sends, encoding
 * the replies and event scripts sent back, and deciding which window labels may invoke commands.
 * It also checks the scheme helpers. They decide which addresses count as the app's own pages,
 * which may leave for the external opener, and which file under the pages folder a request
 * resolves to. Parsing returns a result whose ok() must be checked before value() is read. The
 * encoders turn invalid UTF-8 into replacement characters instead of throwing.
 */
#include "shell/page_bridge.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "shell/gtk/page_scheme.hpp"
#include "temp_dir.hpp"

namespace nw::shell {
namespace {

TEST(BridgeMessage, InvokeCarriesNameAndArguments) {
  auto message = parse_bridge_message(R"({"kind":"invoke","name":"set_protect","args":{"enabled":false}})");
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message.value().kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(message.value().name, "set_protect");
  EXPECT_EQ(message.value().args["enabled"], false);
}

TEST(BridgeMessage, MalformedMessagesAreErrors) {
  // Every text must fail: non-objects, a kind that is not a string or is unknown, invoke without a
  // name, args that are not an object (array, string, null), and console text that is invalid
  // UTF-8, either as a raw byte or as an unpaired surrogate escape.
  for (const char* text : {"", "[]", "null", R"({"kind":1})", R"({"kind":"invoke"})", R"({"kind":"other"})",
                           R"({"kind":"invoke","name":"x","args":[1]})", R"({"kind":"invoke","name":"x","args":"a"})",
                           R"({"kind":"invoke","name":"x","args":null})", "{\"kind\":\"console\",\"text\":\"\xff\"}",
                           R"({"kind":"console","text":"\ud800"})"}) {
    EXPECT_FALSE(parse_bridge_message(text).ok()) << text;
  }
}

TEST(BridgeMessage, ConsoleMembersOfTheWrongTypeReadAsDefaults) {
  // Unlike invoke's args, console members of the wrong type do not fail the message: level falls
  // back to "log" and text to an empty string.
  auto message = parse_bridge_message(R"({"kind":"console","level":1,"text":{"a":1}})");
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message.value().level, "log");
  EXPECT_EQ(message.value().text, "");
}

TEST(BridgeReply, InvalidUtf8IsReplacedNotThrown) {
  const std::string broken = "caf\xc3 \xff";
  // Each invalid byte, the lone lead byte C3 and the byte FF, becomes its own three-byte
  // replacement character EF BF BD; the same happens in error replies and in event payloads.
  EXPECT_EQ(encode_reply(nlohmann::ordered_json(broken)), "{\"value\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"}");
  EXPECT_EQ(encode_reply(Err{broken}), "{\"error\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"}");
  auto script = event_dispatch_script("x\xff", {{"text", broken}});
  EXPECT_NE(script.find("caf\xEF\xBF\xBD"), std::string::npos);
}

TEST(BridgeReply, ValueResolvesAndErrorRejects) {
  EXPECT_EQ(encode_reply(nlohmann::ordered_json(nullptr)), R"({"value":null})");
  EXPECT_EQ(encode_reply(Err{"no \"way\""}), R"({"error":"no \"way\""})");
}

TEST(BridgePermissions, NoticeWindowsMayOnlyCloseThemselves) {
  // The refusal turns on the hyphen: "notices" may use commands, while "notice-1" and even the
  // bare "notice-" may not.
  EXPECT_TRUE(window_may_use_commands("main"));
  EXPECT_TRUE(window_may_use_commands("notices"));
  EXPECT_FALSE(window_may_use_commands("notice-1"));
  EXPECT_FALSE(window_may_use_commands("notice-"));
}

TEST(BridgeEvents, PayloadTravelsInsideTheEnvelope) {
  auto script = event_dispatch_script("stats", {{"cloaked", 3}});
  // The event name is passed both as the first argument and inside the envelope, and the
  // window.nimbus guard keeps the script harmless on a page without the bridge.
  EXPECT_EQ(script, R"(window.nimbus && window.nimbus.__dispatch("stats", {"event":"stats","payload":{"cloaked":3}});)");
  // Quotes and script terminators in payloads stay inside JSON strings.
  auto hostile = event_dispatch_script("x", {{"text", "\");alert(1);//</script>"}});
  // The quote is escaped as \", so the payload text cannot close the JSON string early.
  EXPECT_NE(hostile.find(R"(\");alert(1);//</script>)"), std::string::npos);
}

TEST(PageScheme, OnlyOurOwnOriginCountsAsAPage) {
  for (const char* ours : {"nimbus://app/index.html", "nimbus://app/notice.html?x=1", "nimbus://app/"}) {
    EXPECT_TRUE(gtk::is_page_uri(ours)) << ours;
  }
  for (const char* foreign : {"", "about:blank", "https://example.com/", "nimbus://app.example.com/index.html",
                              "nimbus://other/index.html", "NIMBUS://APP/index.html", "file:///etc/passwd",
                              "data:text/html,x", "http://nimbus://app/"}) {
    EXPECT_FALSE(gtk::is_page_uri(foreign)) << foreign;
  }
}

TEST(PageScheme, OnlyWebAndMailAddressesLeaveForTheOpener) {
  for (const char* external : {"https://example.com/", "http://127.0.0.1:8080/", "mailto:someone@example.com"}) {
    EXPECT_TRUE(gtk::is_external_uri(external)) << external;
  }
  for (const char* refused : {"about:blank", "file:///etc/passwd", "data:text/html,x", "nimbus://elsewhere/x",
                              "smb://host/share", "javascript:alert(1)", "HTTPS://"}) {
    EXPECT_FALSE(gtk::is_external_uri(refused)) << refused;
  }
}

TEST(PageScheme, RequestsStayInsideThePagesFolder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "pages");
  std::ofstream(dir / "pages" / "index.html") << "x";
  std::ofstream(dir / "secret.txt") << "y";
  const auto pages = dir / "pages";
  // "/" maps to index.html; climbing out with "..", directly or after a subfolder, returns an
  // empty path, and so does a link inside pages whose target lies outside it.
  EXPECT_EQ(gtk::resolve_page_path(pages, "/index.html").filename(), "index.html");
  EXPECT_EQ(gtk::resolve_page_path(pages, "/").filename(), "index.html");
  EXPECT_TRUE(gtk::resolve_page_path(pages, "/../secret.txt").empty());
  EXPECT_TRUE(gtk::resolve_page_path(pages, "/a/../../secret.txt").empty());
  std::filesystem::create_symlink(dir / "secret.txt", pages / "link.txt");
  EXPECT_TRUE(gtk::resolve_page_path(pages, "/link.txt").empty());
}

}  // namespace
}  // namespace nw::shell
