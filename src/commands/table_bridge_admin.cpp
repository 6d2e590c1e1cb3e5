// Bridge administration and office commands.
#include "commands/records.hpp"
#include "commands/registry.hpp"

namespace novra::commands {

using CheckboxTextsArg = model::ConsentCheckboxTexts;

std::vector<Command> bridge_admin_commands() {
  using enum Mode;
  return {
      row("bridge_activity", Async, {"limit", "hours"}, [](std::uint32_t, std::uint32_t) { return not_available(); }),
      row("bridge_brand_clear", Async, {}, [] { return not_available(); }),
      row("bridge_brand_get", Async, {}, [] { return not_available(); }),
      row("bridge_brand_set", Async, {"name", "filename", "contentBase64"},
          [](Text, OptText, OptText) { return not_available(); }),
      row("bridge_consent_accept", Async, {"terms", "pdn", "marketing", "checkboxTexts"},
          [](bool, bool, bool, CheckboxTextsArg) { return not_available(); }),
      row("bridge_consent_document", Async, {"kind", "lang"}, [](Text, Text) { return not_available(); }),
      row("bridge_consent_status", Async, {}, [] { return not_available(); }),
      row("bridge_consent_withdraw", Async, {"consentType"}, [](Text) { return not_available(); }),
      row("bridge_dashboard", Async, {}, [] { return not_available(); }),
      row("bridge_employee_create", Async, {"login", "password", "agents", "allAgents", "email"},
          [](Text, Text, Texts, bool, OptText) { return not_available(); }),
      row("bridge_employee_delete", Async, {"login"}, [](Text) { return not_available(); }),
      row("bridge_employee_set_agents", Async, {"login", "agents", "allAgents"},
          [](Text, Texts, bool) { return not_available(); }),
      row("bridge_employee_set_disabled", Async, {"login", "disabled"}, [](Text, bool) { return not_available(); }),
      row("bridge_employee_set_password", Async, {"login", "password"}, [](Text, Text) { return not_available(); }),
      row("bridge_employees_list", Async, {}, [] { return not_available(); }),
      row("bridge_get_prefs", Async, {}, [] { return not_available(); }),
      row("bridge_put_prefs", Async, {"prefs"}, [](Json) { return not_available(); }),
      row("bridge_rename_agent", Async, {"agentId", "name"}, [](Text, Text) { return not_available(); }),
      row("bridge_rentals", Async, {}, [] { return not_available(); }),
      row("bridge_send_error_reports", Async, {"reports"}, [](Json) { return not_available(); }),
      row("office_call", Async, {"method", "path", "body"}, [](Text, Text, OptJson) { return not_available(); }),
      row("office_file_save", Async, {"fileId", "name"}, [](Text, OptText) { return not_available(); }),
  };
}

}  // namespace novra::commands
