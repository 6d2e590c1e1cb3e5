// Shared set-up of the office tests: a private HOME, the fake bridge of
// the sign-in (`bridge`), a second fake standing in for this computer's own
// bridge (`own`, reached with `owner_key` through host mode's hook), and the
// commands called by name through a dispatcher, as the window calls them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "../commands/call_helpers.hpp"
#include "bridge/account_generation.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/own_bridge.hpp"
#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/bridge_env.hpp"

namespace novra::test {

class OfficeEnv : public BridgeEnvTest {
 protected:
  ~OfficeEnv() override {
    bridge::account_testing::set_before_request_check(nullptr);
    own.stop();
  }

  void signed_in(const std::string& token = "s1") { write_session(session_on(bridge.base_url(), token)); }

  // Host mode as it answers about its own bridge.
  void host(bridge::OwnerAccessKind kind, std::string base = "") {
    if (base.empty() && kind == bridge::OwnerAccessKind::Access) base = own.base_url();
    bridge::update_neighbours([kind, base, key = owner_key](bridge::Neighbours& n) {
      n.host_owner_access = [=] { return bridge::OwnerAccess{kind, base, key}; };
    });
  }

  // A sign-in of another account that lands right before the next request.
  void account_changes_before_request() {
    bridge::account_testing::set_before_request_check([] {
      std::unique_lock lock(bridge::account_generations_lock());
      bridge::advance_account_generation_locked();
    });
  }

  commands::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return commands::test_support::call_once(dispatcher, name, std::move(args));
  }
  // The answer's JSON (null for an error).
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? nlohmann::json::parse(a.text) : nlohmann::json();
  }
  std::string err(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.text;
    return a.ok ? std::string() : a.text;
  }

  const std::string owner_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  FakeBridge own;
  platform::HeadlessShell shell;
  commands::Dispatcher dispatcher{shell};
};

}  // namespace novra::test
