/*
 * Wraps the consent calls on the signed-in bridge, each one going through the guarded session
 * helpers. The document call checks its kind and cleans its language before building the address.
 * consent_language keeps the language to a short run of ASCII letters, so it can go into the query
 * unencoded.
 */
#include "office/consent.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"
#include "context/config.hpp"
#include "model/unicode.hpp"
#include "office/support.hpp"

namespace novra::office {

using json = nlohmann::json;

std::string consent_language(std::string_view lang) {
  // Examples: "EN" gives "en"; "en-US" gives "ru" because of its hyphen; "" skips the loop and
  // stays empty.
  if (lang.size() >= 9) return "ru";
  for (char c : lang)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return "ru";
  return model::ascii_lower(lang);
}

Result<json> bridge_consent_status() {
  return bridge::guarded_session_call("GET", "/api/consent", std::nullopt, false);
}

Result<json> bridge_consent_document(const std::string& kind, const std::string& lang) {
  // The kind is checked before any session helper runs, so an unknown kind costs no request.
  if (kind != "terms" && kind != "pdn" && kind != "privacy") return fail("Неизвестный документ: " + kind);
  // Both hold only letters, so they go into the address as they are.
  return bridge::guarded_session_call("GET", "/api/consent/documents/" + kind + "?lang=" + consent_language(lang),
                                             std::nullopt, false);
}

Result<json> bridge_consent_accept(bool terms, bool pdn, bool marketing, const model::ConsentCheckboxTexts& texts) {
  // The body is built inside the frame, so os_version_text runs only after the account checks
  // pass, and the address comes from that same session.
  return bridge::guarded_session_frame([&](const bridge::BridgeAddressToken& session) {
    json body = {
        {"accepted", {{"marketing", marketing}, {"pdn", pdn}, {"terms", terms}}},
        {"appVersion", context::kVersion},
        {"checkboxTexts", {{"marketing", texts.marketing}, {"pdn", texts.pdn}, {"terms", texts.terms}}},
        {"osVersion", os_version_text()},
        {"platform", kConsentPlatform},
    };
    return bridge::bridge_json_call("POST", session.bridge_url + "/api/consent", body, false);
  });
}

Result<json> bridge_consent_withdraw(const std::string& consent_type) {
  // The consent type is sent as given, without a local check.
  return bridge::guarded_session_call("POST", "/api/consent/withdraw", json{{"type", consent_type}}, false);
}

}  // namespace novra::office
