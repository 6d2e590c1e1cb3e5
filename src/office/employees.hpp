// The employees of a company account, managed by its owner: thin
// pass-throughs to the signed-in bridge. The bridge judges every field and
// every refusal; the window reads the answer's status and body exactly as
// the bridge gave them, so any HTTP answer (4xx and 5xx too) is a result
// {"body", "status"}. Only a request that could not be made (the account
// changed, no session, no connection) is an error. Every request carries
// the session token and, when it can be read, this computer's device id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::office {

// "{base}/api/employees/{login}" or ".../{login}/{action}"; the login is one
// path segment whatever it holds ("/" included).
std::string employee_url(std::string_view bridge_url, std::string_view login, std::string_view action);
// {"agents": [...], "allAgents": flag}
nlohmann::json employee_agents_body(const std::vector<std::string>& agents, bool all_agents);

Result<nlohmann::json> bridge_employees_list();
Result<nlohmann::json> bridge_employee_create(const std::string& login, const std::string& password,
                                              const std::vector<std::string>& agents, bool all_agents,
                                              const std::optional<std::string>& email);
Result<nlohmann::json> bridge_employee_delete(const std::string& login);
Result<nlohmann::json> bridge_employee_set_agents(const std::string& login, const std::vector<std::string>& agents,
                                                  bool all_agents);
Result<nlohmann::json> bridge_employee_set_disabled(const std::string& login, bool disabled);
Result<nlohmann::json> bridge_employee_set_password(const std::string& login, const std::string& password);

}  // namespace novra::office
