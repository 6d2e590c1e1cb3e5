// Connection links: "novra://connect/" followed by the card JSON in URL-safe
// Base64 without padding. A card names a published bridge's public https
// address, its access key and a display name. Reading is pure: no files, no
// network, no shared state; any thread may call it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace novra::bridge {

// The one domain under which the bridges of this system are published, and
// its sub-domain that carries the service ids of bridges published from
// computers in host mode (host mode's default public address uses it too).
inline constexpr std::string_view kBridgeDomain = "novra.app";
inline constexpr std::string_view kRelayDomain = "relay.novra.app";

struct ConnectionCard {
  std::string url;   // "https://..." without a trailing "/"
  std::string key;   // 1-512 printable ASCII bytes, no spaces
  std::string name;  // trimmed, at most 120 characters, may be empty
};

// Why a link was refused; link_error_text gives the word shown after "LINK:".
enum class LinkError { Need, NotFound, Broken, Insecure, Address };
std::string_view link_error_text(LinkError e);

// Reads pasted text: a link anywhere in it, raw card JSON, or a bare payload.
std::expected<ConnectionCard, LinkError> parse_connection_link(std::string_view pasted);

// Validates one parsed JSON value as a card (long or short layout).
std::expected<ConnectionCard, LinkError> connection_card_from_json(const nlohmann::json& value);

// URL-safe Base64 without padding, decoded strictly (canonical final bits).
std::expected<std::string, bool> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

}  // namespace novra::bridge
