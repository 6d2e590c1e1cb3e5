// Facility commands answered without a window object, as both the desktop
// and the harness run them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/facility.hpp"
#include "platform/headless/headless_shell.hpp"

using namespace novra;
using nlohmann::json;

namespace {
// The main page of the application's own origin, used as the default caller URL so that grants
// rather than origin decide most rows.
const std::string kOwn = "novra-app://localhost/index.html";
}

TEST(Facility, EventsIdentityOpenerAndRestart) {
  platform::HeadlessShell shell;
  // The helper returns a nested result. The outer layer is empty when the command needs a window
  // object and is left to the desktop shell; the inner layer holds the answer text or the refusal.
  auto run = [&](std::string_view name, const json& args, std::string_view window = "main",
                 std::string_view url = kOwn) { return context::run_facility_command(shell, window, url, name, args); };

  auto v = run("plugin:app|version", json::object());
  ASSERT_TRUE(v && *v);
  // Answers are JSON text, so a string result keeps its quotes.
  EXPECT_EQ(**v, "\"0.5.90\"");

  ASSERT_TRUE(run("plugin:event|emit_to", {{"target", "main"}, {"event", "pill-turn"}, {"payload", {{"reqId", "r1"}}}},
                  "pill", "novra-app://localhost/pill.html").value().has_value());
  ASSERT_TRUE(run("plugin:event|emit", {{"event", "hello"}}).value().has_value());
  // The headless shell records emitted events in call order. emit_to keeps its target window and
  // stores the payload as compact JSON; plain emit has an empty window, and a missing payload is
  // stored as null.
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pill-turn");
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].payload, R"({"reqId":"r1"})");
  EXPECT_EQ(events[1].window, "");
  EXPECT_EQ(events[1].payload, "null");
  EXPECT_EQ(run("plugin:event|emit", json::object()).value().error(), "Не указано имя события");

  ASSERT_TRUE(run("plugin:opener|open_url", {{"url", "https://example.com/"}}).value().has_value());
  EXPECT_EQ(run("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).value().error(),
            "Адрес не разрешён для открытия: file:///etc/passwd");
  // The refused file URL never reached the shell: only the allowed address was opened.
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"https://example.com/"});

  ASSERT_TRUE(run("plugin:window|hide", json::object(), "pill", "novra-app://localhost/pill.html").value().has_value());
  ASSERT_TRUE(run("plugin:process|restart", json::object()).value().has_value());
  // Restart is not carried out here; the headless shell only records that it was requested.
  EXPECT_TRUE(shell.restart_requested());

  // Refusals come before anything runs.
  EXPECT_EQ(run("plugin:process|exit", json::object()).value().error(), "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(run("plugin:app|version", json::object(), "yandex-oauth", "https://oauth.yandex.ru/").value().error(),
            "Command plugin:app|version not allowed by ACL");
  // Granted, but bound to a window: left to the desktop shell.
  EXPECT_FALSE(run("plugin:window|start_dragging", json::object()).has_value());
}
