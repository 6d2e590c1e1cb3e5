// A company's brand on the bridge: its name and logo, shown by the window in
// place of the product's own mark. One account call each on the signed-in
// bridge; no request carries the device id.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::office {

// The window's form of the bridge's brand answer: {"logo", "name"}, both
// texts. The logo is a data URL only for a picture type the window can show
// safely (PNG, JPEG, WebP, GIF); any other type, or no picture, gives "".
nlohmann::json brand_for_window(const nlohmann::json& answer);

Result<nlohmann::json> bridge_brand_get();
// Posts the name, and the logo only when both of its texts are given and
// not empty (otherwise the bridge keeps the stored logo).
Result<nlohmann::json> bridge_brand_set(const std::string& name, const std::optional<std::string>& filename,
                                        const std::optional<std::string>& content_base64);
Result<nlohmann::json> bridge_brand_clear();

}  // namespace novra::office
