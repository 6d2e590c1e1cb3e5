// QR codes with which a phone joins the user's bridge: the bridge makes the
// pairing link (POST /api/pairing as device "desktop-qr"), the desktop draws it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::bridge {

// With the signed-in session (renewed once after 401/403):
// {"code", "expiresAt", "link", "qrPngBase64"}.
Result<nlohmann::json> bridge_pairing_qr();

// With the signed-in session, else bridge.json: BridgeConnectQr as compact
// JSON text with its keys in the order qrPngBase64, link, code, expiresAt.
Result<std::string> create_bridge_connect_qr();

}  // namespace novra::bridge
