// The administration and office commands through the harness, as a script
// or a reviewer drives them: a signed-in session on a loopback bridge, the
// real core, the answers on standard output.
#include <gtest/gtest.h>

#include "harness_process.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using novra::test::FakeBridge;
using novra::test::HarnessProcess;

class HarnessOffice : public novra::test::TempHomeTest {};

TEST_F(HarnessOffice, OfficeAndAccountCommandsReachTheBridge) {
  FakeBridge bridge;
  bridge.route("GET", "/api/office/mail", {.body = R"({"mail":[{"id":"m1"}]})"});
  bridge.route("GET", "/api/brand", {.body = R"({"name":"Ромашка","logoBase64":"QUJD","logoMime":"image/svg+xml"})"});
  bridge.route("POST", "/app/s1/reports", {.status = 204, .body = ""});
  novra::test::write_file(home.data_dir() / "session.json",
                          json{{"bridgeUrl", bridge.base_url()}, {"sessionToken", "s1"}, {"login", "anna"}}.dump(2));
  HarnessProcess h;
  EXPECT_EQ(h.call("office_call", {{"method", "GET"}, {"path", "/api/office/mail?limit=20"}}),
            json({{"ok", {{"body", {{"mail", {{{"id", "m1"}}}}}}, {"status", 200}}}}));
  EXPECT_EQ(h.call("office_call", {{"method", "GET"}, {"path", "/api/office/mail/.."}}),
            json({{"err", "Офис: такого запроса нет в белом списке"}}));
  EXPECT_EQ(h.call("bridge_brand_get"), json({{"ok", {{"logo", ""}, {"name", "Ромашка"}}}}));
  EXPECT_EQ(h.call("bridge_send_error_reports", {{"reports", json::array({{{"kind", "crash"}}})}}),
            json({{"ok", {{"ok", true}}}}));
  EXPECT_EQ(h.call("bridge_rentals"), json({{"err", "SHOWCASE_OFF:not found"}}));
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_EQ(bridge.count("GET", "/api/office/mail"), 1u);
  EXPECT_EQ(json::parse(bridge.requests("POST", "/app/s1/reports").at(0).body),
            json({{"reports", {{{"kind", "crash"}}}}}));
}
