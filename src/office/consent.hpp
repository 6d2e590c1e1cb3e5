// The user's consents kept by the bridge (terms of use, processing of
// personal data, marketing): their state, the documents in the user's
// language, accepting with the exact checkbox texts the user saw, and
// withdrawing. Each command is one account call on the signed-in bridge:
// a 2xx answer is the result ({"ok": true} when empty), a refusal one text
// (451 gives "CONSENT_REQUIRED:..."). No request carries the device id.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "model/arguments.hpp"
#include "result.hpp"

namespace novra::office {

// What the accept body names as the platform and the system's version.
inline constexpr const char* kConsentPlatform = "linux";

// The language put into a document's address: shorter than 9 bytes and
// only ASCII letters gives it lower-cased (the empty text stays empty);
// anything else gives "ru".
std::string consent_language(std::string_view lang);

Result<nlohmann::json> bridge_consent_status();
// Only "terms", "pdn" and "privacy" are asked for; any other kind gives
// "Неизвестный документ: {kind}" before anything is read or sent.
Result<nlohmann::json> bridge_consent_document(const std::string& kind, const std::string& lang);
// The version of this computer's system is asked for only after the
// account checks passed, right before the request.
Result<nlohmann::json> bridge_consent_accept(bool terms, bool pdn, bool marketing,
                                             const model::ConsentCheckboxTexts& texts);
Result<nlohmann::json> bridge_consent_withdraw(const std::string& consent_type);

}  // namespace novra::office
