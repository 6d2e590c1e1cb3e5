/*
 * Turns the bridge's brand answer into the window's {logo, name} form and wraps the three brand
 * calls on the signed-in bridge. text_of reads string fields without throwing on unexpected
 * shapes. Only bridge_brand_get reshapes its answer through brand_for_window; the set and clear
 * calls return the bridge's answer as it is.
 */
#include "office/brand.hpp"

#include <nlohmann/json.hpp>

#include "bridge/guarded_calls.hpp"
#include "model/unicode.hpp"

namespace novra::office {

using json = nlohmann::json;

namespace {

std::string text_of(const json& answer, const char* key) {
  // A non-object answer, or a missing or non-string field, gives "" instead of throwing.
  if (!answer.is_object()) return {};
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The window puts the logo into the page as a picture's address: another
// media type (an SVG with scripts, HTML) must never reach it that way.
bool shown_picture_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif";
}

}  // namespace

json brand_for_window(const json& answer) {
  std::string logo;
  std::string data = text_of(answer, "logoBase64");
  // The type is lowered first, so "IMAGE/PNG" passes the check.
  std::string mime = model::ascii_lower(text_of(answer, "logoMime"));
  // Both conditions must hold: data with type image/svg+xml still leaves logo empty.
  if (!data.empty() && shown_picture_type(mime)) logo = "data:" + mime + ";base64," + data;
  return json{{"logo", logo}, {"name", text_of(answer, "name")}};
}

Result<json> bridge_brand_get() {
  // TRY returns the call's failure unchanged; only a successful answer is reshaped.
  json answer = TRY(bridge::guarded_session_call("GET", "/api/brand?embed=1", std::nullopt, false));
  return brand_for_window(answer);
}

Result<json> bridge_brand_set(const std::string& name, const std::optional<std::string>& filename,
                              const std::optional<std::string>& content_base64) {
  json body = {{"name", name}};
  if (filename && content_base64 && !filename->empty() && !content_base64->empty()) {
    body["filename"] = *filename;
    body["contentBase64"] = *content_base64;
  }
  return bridge::guarded_session_call("POST", "/api/brand", body, false);
}

Result<json> bridge_brand_clear() {
  return bridge::guarded_session_call("DELETE", "/api/brand", std::nullopt, false);
}

}  // namespace novra::office
