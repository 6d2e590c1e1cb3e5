#include "bridge/connect_link.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using novra::bridge::base64url_encode;
using novra::bridge::LinkError;
using novra::bridge::link_error_text;
using novra::bridge::parse_connection_link;

namespace {

std::string card(const nlohmann::json& j) { return base64url_encode(j.dump()); }
std::string link(const nlohmann::json& j) { return "novra://connect/" + card(j); }

nlohmann::json long_card(std::string url, std::string key = "k3y", std::string name = "Офис") {
  return {{"type", "novra-bridge"}, {"url", url}, {"key", key}, {"name", name}};
}

// Success becomes url|key|name, and failure becomes LINK: followed by the error text.
std::string outcome(std::string_view text) {
  auto r = parse_connection_link(text);
  if (!r) return "LINK:" + std::string(link_error_text(r.error()));
  return r->url + "|" + r->key + "|" + r->name;
}

// One table row: a label printed when the row fails, the pasted text and the expected outcome.
struct Case {
  const char* what;
  std::string pasted;
  std::string expected;
};

// Blank input needs a link, while the prefix is case-insensitive and may sit inside a sentence. =
// padding is ignored wherever it appears, but a standard-alphabet '+' breaks the payload. A bare
// payload is accepted, whereas short or spaced bare text is not found. Raw JSON counts only when
// nothing follows it.
TEST(ConnectionLink, ReadsEveryFormAndRefusesWithTheRightCode) {
  const std::string good = link(long_card("https://team.novra.app"));
  const std::string payload = card(long_card("https://team.novra.app"));
  // The url must be https, under novra.app, with no user info, query, percent sign, dot segment or
  // trailing dot, and a port within 0 to 65535; it comes back in canonical form. The short layout
  // needs an svc of 8 to 63 lowercase hex characters and becomes svc.relay.novra.app. Keys are
  // trimmed, at most 512 bytes, with no inner space or Cyrillic. When both layouts are present,
  // the url layout is read, and a bad address is reported even when the key is empty.
  const Case cases[] = {
      {"empty", "", "LINK:need"},
      {"blanks", "  \n\t ", "LINK:need"},
      {"prefix alone", "novra://connect/", "LINK:broken"},
      {"prefix then space", "novra://connect/ abc", "LINK:broken"},
      {"plain link", good, "https://team.novra.app|k3y|Офис"},
      {"capital prefix", "NOVRA://Connect/" + payload, "https://team.novra.app|k3y|Офис"},
      {"inside a sentence", "вот ссылка " + good + ", жми", "https://team.novra.app|k3y|Офис"},
      {"padding anywhere", "novra://connect/" + payload.substr(0, 4) + "=" + payload.substr(4) + "==",
       "https://team.novra.app|k3y|Офис"},
      {"standard alphabet cut", "novra://connect/" + payload.substr(0, 5) + "+" + payload.substr(5), "LINK:broken"},
      {"bare payload", payload, "https://team.novra.app|k3y|Офис"},
      {"bare 15 chars", "abcdefghijklmno", "LINK:notfound"},
      {"bare 15 chars padded", "abcdefghijklmno==", "LINK:notfound"},
      {"bare with a space", "abcdefgh ijklmnopq", "LINK:notfound"},
      {"bare number json", base64url_encode("12345678901234567"), "LINK:notfound"},
      {"prefixed number json", "novra://connect/" + base64url_encode("12345678901234567"), "LINK:broken"},
      {"bad base64 tail", "novra://connect/" + payload + "A", "LINK:broken"},
      {"raw json", "   " + long_card("team.novra.app").dump(), "https://team.novra.app|k3y|Офис"},
      {"raw json then text", long_card("team.novra.app").dump() + " ещё", "LINK:notfound"},
      {"raw broken json", "{\"type\":", "LINK:notfound"},
      {"type in capitals", link({{"type", "NOVRA-BRIDGE"}, {"url", "https://novra.app"}, {"key", "k"}}), "LINK:notfound"},
      {"both layouts", link({{"type", "novra-bridge"}, {"t", "novra-host"}, {"url", "novra.app"}, {"key", "k"}, {"svc", "x"}}),
       "https://novra.app|k|"},
      {"http", link(long_card("http://team.novra.app")), "LINK:insecure"},
      {"ftp", link(long_card("ftp://team.novra.app")), "LINK:insecure"},
      {"canonical form", link(long_card("HTTPS://Team.novra.app:0443/api/")), "https://team.novra.app:443/api|k3y|Офис"},
      {"foreign host", link(long_card("https://evil.example")), "LINK:address"},
      {"lookalike host", link(long_card("https://evilnovra.app")), "LINK:address"},
      {"trailing dot", link(long_card("https://novra.app.")), "LINK:address"},
      {"dot dot", link(long_card("https://novra.app/a/../b")), "LINK:address"},
      {"space in path", link(long_card("https://novra.app/a b")), "LINK:address"},
      {"user info", link(long_card("https://me@novra.app")), "LINK:address"},
      {"query", link(long_card("https://novra.app/?x=1")), "LINK:address"},
      {"percent", link(long_card("https://novra.app/%41")), "LINK:address"},
      {"port 65535", link(long_card("https://novra.app:65535")), "https://novra.app:65535|k3y|Офис"},
      {"port 65536", link(long_card("https://novra.app:65536")), "LINK:address"},
      {"empty port", link(long_card("https://novra.app:")), "LINK:address"},
      {"port with plus", link(long_card("https://novra.app:+1")), "LINK:address"},
      {"url a number", link({{"type", "novra-bridge"}, {"url", 5}, {"key", "k"}}), "LINK:broken"},
      {"url missing", link({{"type", "novra-bridge"}, {"key", "k"}}), "LINK:broken"},
      {"address before key", link(long_card("https://evil.example", "")), "LINK:address"},
      {"short 8", link({{"t", "novra-host"}, {"svc", "0123abcd"}, {"k", "key"}, {"n", "Дом"}}),
       "https://0123abcd.relay.novra.app|key|Дом"},
      {"short 63", link({{"t", "novra-host"}, {"svc", std::string(63, 'a')}, {"k", "key"}}),
       "https://" + std::string(63, 'a') + ".relay.novra.app|key|"},
      {"short 7", link({{"t", "novra-host"}, {"svc", "0123abc"}, {"k", "key"}}), "LINK:broken"},
      {"short 64", link({{"t", "novra-host"}, {"svc", std::string(64, 'a')}, {"k", "key"}}), "LINK:broken"},
      {"short upper hex", link({{"t", "novra-host"}, {"svc", "0123ABCD"}, {"k", "key"}}), "LINK:broken"},
      {"key 513", link(long_card("novra.app", std::string(513, 'x'))), "LINK:broken"},
      {"key inner space", link(long_card("novra.app", "a b")), "LINK:broken"},
      {"key cyrillic", link(long_card("novra.app", "ключ")), "LINK:broken"},
      {"key trimmed", link(long_card("novra.app", "  abc  ")), "https://novra.app|abc|Офис"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.pasted), c.expected) << c.what;
}

// A key of exactly 512 bytes is kept whole. A name of 130 two-byte Cyrillic letters, 260 bytes,
// comes back as 240 bytes, which is 120 whole letters.
TEST(ConnectionLink, KeyOf512BytesAndLongNamesAreKeptWithinLimits) {
  auto r = parse_connection_link(link(long_card("novra.app", std::string(512, '~'), std::string(130 * 1, 'x'))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key.size(), 512u);
  std::string cyr;
  for (int i = 0; i < 130; ++i) cyr += "ж";
  auto named = parse_connection_link(link(long_card("novra.app", "k", cyr)));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name.size(), 240u);
}

}  // namespace
