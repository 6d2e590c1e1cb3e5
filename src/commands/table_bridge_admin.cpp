// Bridge administration and office commands.
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "office/brand.hpp"
#include "office/consent.hpp"
#include "office/employees.hpp"
#include "office/error_reports.hpp"
#include "office/office_call.hpp"
#include "office/office_files.hpp"
#include "office/overview.hpp"
#include "office/rename.hpp"
#include "office/rentals.hpp"

namespace novra::commands {

using CheckboxTextsArg = model::ConsentCheckboxTexts;
namespace of = novra::office;

// Every row here is Async, so Dispatcher::call posts all of them to its growing worker pool and
// none to the single sync thread. Each body hands its arguments straight to the office function of
// the same name and returns that function's result as the reply.
std::vector<Command> bridge_admin_commands() {
  using enum Mode;
  // Keys pair with parameters by position. In bridge_brand_set, "name", "filename" and
  // "contentBase64" land in name, file and content, and the last two are optional. prefs and
  // reports are taken as whole Json values and passed on unread.
  return {
      row("bridge_activity", Async, {"limit", "hours"},
          [](std::uint32_t limit, std::uint32_t hours) { return of::bridge_activity(limit, hours); }),
      row("bridge_brand_clear", Async, {}, [] { return of::bridge_brand_clear(); }),
      row("bridge_brand_get", Async, {}, [] { return of::bridge_brand_get(); }),
      row("bridge_brand_set", Async, {"name", "filename", "contentBase64"},
          [](Text name, OptText file, OptText content) { return of::bridge_brand_set(name, file, content); }),
      row("bridge_consent_accept", Async, {"terms", "pdn", "marketing", "checkboxTexts"},
          [](bool terms, bool pdn, bool marketing, CheckboxTextsArg texts) {
            // checkboxTexts is read by RecordArg<ConsentCheckboxTexts>, which uses the model's own
            // strict reader, so it is read exactly as the same record in a data file. The three
            // flags are plain bools.
            return of::bridge_consent_accept(terms, pdn, marketing, texts);
          }),
      row("bridge_consent_document", Async, {"kind", "lang"},
          [](Text kind, Text lang) { return of::bridge_consent_document(kind, lang); }),
      row("bridge_consent_status", Async, {}, [] { return of::bridge_consent_status(); }),
      row("bridge_consent_withdraw", Async, {"consentType"},
          [](Text type) { return of::bridge_consent_withdraw(type); }),
      row("bridge_dashboard", Async, {}, [] { return of::bridge_dashboard(); }),
      row("bridge_employee_create", Async, {"login", "password", "agents", "allAgents", "email"},
          [](Text login, Text password, Texts agents, bool all, OptText email) {
            // Five keys for five parameters: login, password, the agent list, the allAgents flag
            // and an optional email. With no App parameter, the count check in row sees five keyed
            // parameters against five keys.
            return of::bridge_employee_create(login, password, agents, all, email);
          }),
      row("bridge_employee_delete", Async, {"login"}, [](Text login) { return of::bridge_employee_delete(login); }),
      row("bridge_employee_set_agents", Async, {"login", "agents", "allAgents"},
          [](Text login, Texts agents, bool all) { return of::bridge_employee_set_agents(login, agents, all); }),
      row("bridge_employee_set_disabled", Async, {"login", "disabled"},
          [](Text login, bool disabled) { return of::bridge_employee_set_disabled(login, disabled); }),
      row("bridge_employee_set_password", Async, {"login", "password"},
          [](Text login, Text password) { return of::bridge_employee_set_password(login, password); }),
      row("bridge_employees_list", Async, {}, [] { return of::bridge_employees_list(); }),
      row("bridge_get_prefs", Async, {}, [] { return of::bridge_get_prefs(); }),
      row("bridge_put_prefs", Async, {"prefs"}, [](Json prefs) { return of::bridge_put_prefs(prefs); }),
      row("bridge_rename_agent", Async, {"agentId", "name"},
          [](Text id, Text name) { return of::bridge_rename_agent(id, name); }),
      row("bridge_rentals", Async, {}, [] { return of::bridge_rentals(); }),
      row("bridge_send_error_reports", Async, {"reports"},
          [](Json reports) { return of::bridge_send_error_reports(reports); }),
      row("office_call", Async, {"method", "path", "body"},
          [](Text method, Text path, OptJson body) { return of::office_call(method, path, body); }),
      row("office_file_save", Async, {"fileId", "name"},
          [](Text id, OptText name) { return of::office_file_save(id, name); }),
  };
}

}  // namespace novra::commands
