#include "bridge/connect_link.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "model/unicode.hpp"

namespace novra::bridge {
namespace {

using json = nlohmann::json;
constexpr std::string_view kPrefix = "novra://connect/";

// The same 64 characters b64_value maps; '=' is not among them.
bool is_url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Gives the 6-bit value of one URL-safe Base64 character, or -1 for any other character, '='
// included, which callers strip beforehand.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Expects a lower-cased host: at most 253 bytes, dot-separated labels of 1-63 characters from a-z,
// 0-9 and '-', with no '-' at either end. An empty label from "a..b" or a trailing dot fails, and
// "a.-b" fails too.
bool valid_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::expected<std::string, LinkError> canonical_address(std::string_view raw) {
  std::string text(model::trim_unicode(raw));
  if (text.empty()) return std::unexpected(LinkError::Broken);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto sep = text.find("://");
  if (model::ascii_lower(text.substr(0, sep)) != "https") return std::unexpected(LinkError::Insecure);
  std::string rest = text.substr(sep + 3);
  // Each code point after the scheme is checked, so whitespace, control characters, '#', '?', '@'
  // and '\\' anywhere mean no query, fragment or user part can get through.
  for (std::size_t i = 0; i < rest.size();) {
    model::TextChar c = model::char_at(rest, i);
    char32_t cp = c.code;
    if (model::is_unicode_space(cp) || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '#' || cp == '?' ||
        cp == '@' || cp == '\\')
      return std::unexpected(LinkError::Address);
    i += c.length;
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  std::string host = authority;
  std::optional<std::string> port_text;
  // The last ':' splits off the port, so a host containing ':' fails valid_host later.
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  host = model::ascii_lower(host);
  if (!valid_host(host)) return std::unexpected(LinkError::Address);
  std::string domain(kBridgeDomain);
  // The host must equal the domain or end with "." plus the domain after a non-empty label, so
  // "evilnovra.app" is refused.
  bool in_domain = host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain));
  if (!in_domain) return std::unexpected(LinkError::Address);
  std::string port_part;
  if (port_text) {
    // The port must be digits with a value from 1 to 65535 and is written back in plain form, so
    // ":0443" becomes ":443".
    if (port_text->empty() || port_text->size() > 10) return std::unexpected(LinkError::Address);
    unsigned long value = 0;
    for (char c : *port_text) {
      if (c < '0' || c > '9') return std::unexpected(LinkError::Address);
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > 65535) return std::unexpected(LinkError::Address);
    port_part = ":" + std::to_string(value);
  }
  // Trailing slashes go first, so the card url never ends with "/". The path may then hold only
  // unreserved characters and '/', which rules out percent-escapes.
  path = trim_trailing_slashes(path);
  for (char c : path)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~' || c == '/'))
      return std::unexpected(LinkError::Address);
  // Each '/'-separated segment is compared with "..", so "/a/../b" is refused; a single "."
  // segment is allowed.
  std::size_t start = 0;
  while (start <= path.size()) {
    auto next = path.find('/', start);
    if (path.substr(start, next == std::string::npos ? std::string::npos : next - start) == "..")
      return std::unexpected(LinkError::Address);
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return "https://" + host + port_part + path;
}

// The key is trimmed and must be 1-512 bytes, each from 33 to 126, so it has no spaces or
// non-ASCII bytes. The name is trimmed and cut to 120 characters and may be empty.
std::expected<ConnectionCard, LinkError> key_and_name(std::string url, const json& obj, const char* key_name,
                                                      const char* name_name) {
  std::string key(model::trim_unicode(model::text_member(obj, key_name)));
  if (key.empty() || key.size() > 512) return std::unexpected(LinkError::Broken);
  for (unsigned char c : key)
    if (c < 33 || c > 126) return std::unexpected(LinkError::Broken);
  std::string name = model::first_chars(model::trim_unicode(model::text_member(obj, name_name)), 120);
  return ConnectionCard{std::move(url), std::move(key), std::move(name)};
}

}  // namespace

// The return after the switch covers values outside the enumerators.
std::string_view link_error_text(LinkError e) {
  switch (e) {
    case LinkError::Need: return "need";
    case LinkError::NotFound: return "notfound";
    case LinkError::Broken: return "broken";
    case LinkError::Insecure: return "insecure";
    case LinkError::Address: return "address";
  }
  return "broken";
}

// A length of 1 mod 4 cannot come from whole bytes. Each character adds 6 bits, and a byte is
// emitted whenever 8 are held; the leftover bits must be zero. For example, "QQ" gives the byte
// 0x41 with four zero bits left over, while "QR" leaves 0001 and is refused. The bool error
// carries no detail.
std::expected<std::string, bool> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(false);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::unexpected(false);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(false);  // non-canonical tail
  return out;
}

// This is the reverse step: 8 bits in and 6 out, with a final partial group padded with zero bits
// and no '='. So "A" encodes to "QQ", which base64url_decode accepts.
std::string base64url_encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::expected<ConnectionCard, LinkError> connection_card_from_json(const json& value) {
  // A value that isn't an object is NotFound rather than Broken.
  if (!value.is_object()) return std::unexpected(LinkError::NotFound);
  auto type = value.find("type");
  // The long layout is tried first; "t" is looked at only when "type" is missing or not
  // "novra-bridge".
  if (type != value.end() && type->is_string() && type->get<std::string>() == "novra-bridge") {
    auto url = canonical_address(model::text_member(value, "url"));
    if (!url) return std::unexpected(url.error());
    return key_and_name(*url, value, "key", "name");
  }
  auto t = value.find("t");
  if (t != value.end() && t->is_string() && t->get<std::string>() == "novra-host") {
    std::string svc = model::text_member(value, "svc");
    // svc must be 8-63 lower-case hex characters. The address built from it does not pass through
    // canonical_address.
    if (svc.size() < 8 || svc.size() > 63) return std::unexpected(LinkError::Broken);
    for (char c : svc)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::unexpected(LinkError::Broken);
    return key_and_name("https://" + svc + "." + std::string(kRelayDomain), value, "k", "n");
  }
  return std::unexpected(LinkError::NotFound);
}

// Whitespace-only input is Need, meaning nothing was pasted.
std::expected<ConnectionCard, LinkError> parse_connection_link(std::string_view pasted) {
  std::string_view trimmed = model::trim_unicode(pasted);
  if (trimmed.empty()) return std::unexpected(LinkError::Need);
  // The prefix is searched for case-insensitively in the untrimmed text, so the offset at indexes
  // pasted, and the payload is cut from pasted too.
  auto at = model::ascii_lower(pasted).find(kPrefix);
  bool prefixed = at != std::string::npos;
  // Raw JSON is tried only when there is no prefix and the trimmed text starts with '{'.
  if (!prefixed && trimmed.front() == '{') {
    json value = model::parse_json_or_discarded(trimmed);
    if (value.is_discarded()) return std::unexpected(LinkError::NotFound);
    return connection_card_from_json(value);
  }
  std::string payload;
  if (prefixed) {
    // After the prefix, '=' is skipped and the first other character outside the alphabet ends the
    // payload, so a closing quote or trailing text after the link is ignored.
    for (char c : pasted.substr(at + kPrefix.size())) {
      if (c == '=') continue;
      if (!is_url_safe(c)) break;
      payload.push_back(c);
    }
    if (payload.empty()) return std::unexpected(LinkError::Broken);
  } else {
    // Bare text has its trailing '=' removed and must be at least 16 URL-safe characters; anything
    // else is NotFound, so ordinary words are not taken for a damaged link.
    std::string_view t = trimmed;
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    if (t.size() < 16) return std::unexpected(LinkError::NotFound);
    for (char c : t)
      if (!is_url_safe(c)) return std::unexpected(LinkError::NotFound);
    payload = t;
  }
  // A payload that fails to decode or isn't a JSON object is Broken when it followed the prefix
  // and NotFound when it was bare text.
  LinkError damaged = prefixed ? LinkError::Broken : LinkError::NotFound;
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::unexpected(damaged);
  json value = model::parse_json_or_discarded(*bytes);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(damaged);
  return connection_card_from_json(value);
}

}  // namespace novra::bridge
