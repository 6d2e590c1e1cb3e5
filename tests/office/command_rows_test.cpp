// The administration and office commands as rows of the command table:
// every one has its body (none answers the "not in this version" text), and
// arguments that do not read are refused before anything is sent.
#include <gtest/gtest.h>

#include "commands/binding.hpp"
#include "commands/registry.hpp"
#include "office_env.hpp"

namespace novra::test {
namespace {

using nlohmann::json;

// Checks the 22 commands of the bridge administration family as rows of the command table. Each
// command must be listed in valid_calls, and none may answer with the not-available text, either
// signed out or signed in. Arguments of the wrong type or range, or missing ones, must be refused
// with the key named and no request sent. valid_calls holds one well-formed argument set per
// command and is built once, on first use.
class AdminRows : public OfficeEnv {};

// One valid call of each command.
const std::vector<std::pair<std::string, json>>& valid_calls() {
  // These names must match the registry's names exactly for the listing check below to pass.
  static const std::vector<std::pair<std::string, json>> calls = {
      {"bridge_activity", {{"limit", 8}, {"hours", 48}}},
      {"bridge_brand_clear", json::object()},
      {"bridge_brand_get", json::object()},
      {"bridge_brand_set", {{"name", "Н"}}},
      {"bridge_consent_accept", {{"terms", true}, {"pdn", true}, {"marketing", false},
                                 {"checkboxTexts", {{"terms", "a"}, {"pdn", "b"}, {"marketing", "c"}}}}},
      {"bridge_consent_document", {{"kind", "terms"}, {"lang", "ru"}}},
      {"bridge_consent_status", json::object()},
      {"bridge_consent_withdraw", {{"consentType", "marketing"}}},
      {"bridge_dashboard", json::object()},
      {"bridge_employee_create", {{"login", "l"}, {"password", "p"}, {"agents", json::array()}, {"allAgents", true}}},
      {"bridge_employee_delete", {{"login", "l"}}},
      {"bridge_employee_set_agents", {{"login", "l"}, {"agents", {"a"}}, {"allAgents", false}}},
      {"bridge_employee_set_disabled", {{"login", "l"}, {"disabled", true}}},
      {"bridge_employee_set_password", {{"login", "l"}, {"password", "p"}}},
      {"bridge_employees_list", json::object()},
      {"bridge_get_prefs", json::object()},
      {"bridge_put_prefs", {{"prefs", nullptr}}},
      {"bridge_rename_agent", {{"agentId", "a1"}, {"name", "Имя"}}},
      {"bridge_rentals", json::object()},
      {"bridge_send_error_reports", {{"reports", nullptr}}},
      {"office_call", {{"method", "GET"}, {"path", "/api/dashboard"}}},
      {"office_file_save", {{"fileId", "0123456789ab-a.txt"}}},
  };
  return calls;
}

TEST_F(AdminRows, EveryCommandOfTheFamilyHasItsBody) {
  std::size_t family = 0;
  // Every family member must appear in valid_calls, so a new command without a row here fails.
  for (const auto& c : commands::bridge_admin_commands()) {
    ++family;
    bool listed = false;
    for (const auto& v : valid_calls()) listed = listed || v.first == c.name;
    EXPECT_TRUE(listed) << c.name;
  }
  // The fixed count catches a command added to or removed from the family. valid_calls has the
  // same 22 rows.
  EXPECT_EQ(family, 22u);
  // Signed out: each answers with its own text, never the missing-body one.
  for (const auto& [name, args] : valid_calls()) {
    auto a = call(name, args);
    EXPECT_NE(a.text, commands::kNotAvailableText) << name;
  }
  // Signed in, against a bridge that answers everything: still none.
  signed_in();
  // A bridge agent on the fake bridge lets bridge_rename_agent get past its lookup to the bridge.
  write_agents(json::array({http_agent_entry("a1", bridge.base_url() + "/api/agents/a1/send", "s1")}));
  for (const auto& [name, args] : valid_calls()) {
    auto a = call(name, args);
    EXPECT_NE(a.text, commands::kNotAvailableText) << name;
  }
}

TEST_F(AdminRows, ArgumentsThatDoNotReadSendNothing) {
  signed_in();
  struct Case {
    std::string name;
    json args;
    std::string key;  // named in the refusal
  };
  // Cases cover, for limit, a fraction, a string, null, a negative and one past the 32-bit
  // unsigned range. They also cover a missing key, wrong element or flag types, checkbox texts
  // missing a key, and a missing prefs or reports, which must be present even though null is
  // accepted.
  const Case cases[] = {
      {"bridge_activity", {{"limit", 1.5}, {"hours", 48}}, "limit"},
      {"bridge_activity", {{"limit", "8"}, {"hours", 48}}, "limit"},
      {"bridge_activity", {{"limit", nullptr}, {"hours", 48}}, "limit"},
      {"bridge_activity", {{"limit", -1}}, "limit"},
      {"bridge_activity", {{"limit", 4294967296}, {"hours", 1}}, "limit"},
      {"bridge_activity", {{"limit", 8}}, "hours"},
      {"bridge_brand_set", {{"filename", "a"}}, "name"},
      {"bridge_employee_create", {{"login", "l"}, {"password", "p"}, {"agents", {1}}, {"allAgents", true}}, "agents"},
      {"bridge_employee_create", {{"login", "l"}, {"password", "p"}, {"agents", json::array()}, {"allAgents", 1}},
       "allAgents"},
      {"bridge_consent_accept", {{"terms", "true"}, {"pdn", true}, {"marketing", true}, {"checkboxTexts", {"a", "b", "c"}}},
       "terms"},
      {"bridge_consent_accept", {{"terms", true}, {"pdn", true}, {"marketing", true},
                                 {"checkboxTexts", {{"terms", "a"}, {"pdn", "b"}}}}, "checkboxTexts"},
      {"bridge_put_prefs", json::object(), "prefs"},
      {"bridge_send_error_reports", json::object(), "reports"},
      {"office_call", {{"path", "/api/dashboard"}}, "method"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args.dump();
    EXPECT_NE(a.text.find(c.key), std::string::npos) << c.name << ": " << a.text;
  }
  // Refusals happen while the arguments are read, so no case reaches the fake bridge.
  EXPECT_TRUE(bridge.requests().empty());
}

}  // namespace
}  // namespace novra::test
