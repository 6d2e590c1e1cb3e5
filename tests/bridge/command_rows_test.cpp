// The bridge session commands as the window calls them: through the
// dispatcher, by name, with JSON arguments.
#include <gtest/gtest.h>


#include "../commands/call_helpers.hpp"
#include "bridge/bridge_live.hpp"
#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/bridge_env.hpp"
#include "support/test_time.hpp"

namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::commands::Answer;
using novra::commands::Call;

namespace {

// Sends commands by name through a Dispatcher bound to a HeadlessShell. Teardown stops the live
// stream and waits up to 5 s for its threads, so none outlives the shell.
class CommandRowsTest : public novra::test::BridgeEnvTest {
 protected:
  ~CommandRowsTest() override {
    nb::bridge_live_unsubscribe();
    novra::test::wait_until([] { return nb::live_threads_running() == 0; }, std::chrono::seconds(5), std::chrono::milliseconds(10));
  }
  // Runs one named command with its JSON arguments and returns its ok flag and text.
  Answer call(const std::string& name, json args = json::object()) {
    return novra::commands::test_support::call_once(dispatcher, name, std::move(args));
  }
  novra::platform::HeadlessShell shell;
  novra::commands::Dispatcher dispatcher{shell};
};

// Login with url, login and password answers with the bridge, ok and tenant keys in that order.
// Status, agent listing and live subscription then all use the stored session.
TEST_F(CommandRowsTest, SignInStatusAgentsAndSignOut) {
  bridge.route("POST", "/auth/login", {.body = R"({"sessionToken":"s1","tenant":{"id":"t1"}})"});
  auto login = call("bridge_login", {{"login", "anna"}, {"password", "pw"}, {"url", bridge.base_url()}});
  ASSERT_TRUE(login.ok) << login.text;
  EXPECT_EQ(login.text, R"({"bridge":")" + bridge.base_url() + R"(","ok":true,"tenant":{"id":"t1"}})");

  auto status = call("bridge_session_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(json::parse(status.text)["login"], "anna");

  bridge.route("GET", "/api/agents", {.body = R"([{"id":"a1","name":"Аня"}])"});
  auto agents = call("bridge_fetch_agents");
  ASSERT_TRUE(agents.ok) << agents.text;
  EXPECT_EQ(json::parse(agents.text)[0]["id"], "a1");

  bridge.route("GET", "/api/agents/a1/live", {.stream = {{"data: 1\n\n", std::chrono::milliseconds(0)}}, .hold_open = true});
  // A null topicId subscribes without a topic.
  auto live = call("bridge_live_subscribe", {{"agentId", "a1"}, {"topicId", nullptr}});
  ASSERT_TRUE(live.ok) << live.text;
  EXPECT_TRUE(shell.wait_for("bridge-live", std::chrono::seconds(5)));
  EXPECT_TRUE(call("bridge_live_unsubscribe").ok);

  // A link that cannot be read fails with the LINK: code as its text.
  auto wrong = call("bridge_link_login", {{"link", "nonsense"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.text, "LINK:notfound");

  EXPECT_TRUE(call("bridge_logout").ok);
  // After logout the status answer holds only loggedIn set to false.
  EXPECT_EQ(call("bridge_session_status").text, R"({"loggedIn":false})");
}

// Answers keep their keys in the order each command builds them, not sorted. The QR answer starts
// with the image and ends with link then code, and the support answer starts with delivered false
// and a savedPath.
TEST_F(CommandRowsTest, RecordsAnswerWithTheirOwnKeyOrder) {
  write_session(session_on(bridge.base_url(), "s1"));
  bridge.route("POST", "/api/pairing", {.body = R"({"link":"L","code":"C"})"});
  auto qr = call("create_bridge_connect_qr");
  ASSERT_TRUE(qr.ok) << qr.text;
  EXPECT_TRUE(qr.text.starts_with(R"({"qrPngBase64":)"));
  EXPECT_TRUE(qr.text.ends_with(R"("link":"L","code":"C"})"));
  auto support = call("send_support_request", {{"message", "тест"}});
  ASSERT_TRUE(support.ok) << support.text;
  EXPECT_TRUE(support.text.starts_with(R"({"delivered":false,"savedPath":)"));
}

}  // namespace
