/*
 * Builds the QR codes with which a phone joins a bridge: the bridge issues a pairing link, and the
 * desktop draws it as a base64 PNG. bridge_pairing_qr works only from session.json. It refuses a
 * window session on the own bridge and posts to <bridge>/api/pairing with the session token. After
 * a 401 or 403 it renews the token once through refresh_bridge_session and sends again.
 * create_bridge_connect_qr takes the address and token from load_bridge_session, else from
 * bridge.json in the app data folder, and also sends a display name. Both requests wait at most 30
 * s, and transport failures go through entrance_failover first.
 */
#include "bridge/pairing_qr.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/password_login.hpp"
#include "bridge/session_file.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/host_records.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "model/result_records.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/qr_image.hpp"

namespace novra::bridge {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Kept apart from its caller so the same request can be sent a second time with a renewed token.
// The body names the bridge base itself as "url", and, unlike create_bridge_connect_qr, carries no
// "name".
http::Outcome pairing_code_request(const std::string& pairing_url, const std::string& bridge, const std::string& token) {
  http::Request r = bridge_post(pairing_url);
  r.timeout = std::chrono::seconds(30);
  r.headers.emplace_back("Authorization", "Bearer " + token);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json{{"device", "desktop-qr"}, {"url", bridge}}.dump();
  return http_agent().send(r);
}

// Turns a failed exchange into one text. A transport error uses entrance_failover's text when it
// gives one. A 404 means the bridge has no pairing endpoint. A 401 or 403 reaching here comes
// after the single renewal, so it reads as an expired session. Any other status shows its code and
// the peer's text.
std::string pairing_code_error(const http::Outcome& out, const std::string& pairing_url) {
  if (!out) {
    if (auto text = entrance_failover(out.error(), pairing_url)) return *text;
    return "Не удалось связаться с мостом: " + out.error().message;
  }
  if (out->status == 404)
    return "Мост не поддерживает QR-подключение — обновите мост или войдите на телефоне логином и паролем";
  if (out->status == 401 || out->status == 403) return session_expired_error();
  return "Ошибка моста (HTTP " + std::to_string(out->status) + "): " + peer_text(out->body);
}

}  // namespace

Result<json> bridge_pairing_qr() {
  // session.json is read as raw JSON, not through load_bridge_session, because the own-bridge
  // check below needs the whole object.
  fs::path path = TRY(session_path());
  auto read = read_state_file(path);
  if (!read) return fail("Не удалось прочитать session.json: " + read.error());
  // The read worked but found nothing, so the user is asked to sign in.
  if (!*read) return fail(kNoSessionText);
  auto session = model::parse_json(**read);
  if (!session) return fail("Ошибка разбора session.json: " + session.error());
  if (session_is_own_bridge_window(*session))
    return fail("Телефон подключается к этому компьютеру его QR, а не ссылкой входа окна");
  std::string bridge = model::text_member(*session, "bridgeUrl");
  if (bridge.empty()) return fail("В session.json нет bridgeUrl");
  bridge = trim_trailing_slashes(bridge);
  std::string token = model::text_member(*session, "sessionToken");
  if (token.empty()) return fail(session_token_missing_error());

  std::string pairing_url = bridge + "/api/pairing";
  auto out = pairing_code_request(pairing_url, bridge, token);
  // Only one renewal is tried. If refresh_bridge_session fails, TRY returns its error as is. A
  // second 401 or 403 falls through to pairing_code_error.
  if (out && (out->status == 401 || out->status == 403)) {
    std::string fresh = TRY(refresh_bridge_session(token));
    out = pairing_code_request(pairing_url, bridge, fresh);
  }
  if (!out || out->status >= 400) return fail(pairing_code_error(out, pairing_url));
  auto answer = model::parse_json(out->body);
  if (!answer) return fail(bridge_non_json_error(answer.error()));
  std::string link = model::text_member(*answer, "link");
  // Only "link" is required. A missing "code" or "expiresAt" comes back as an empty string,
  // because text_member yields "" for it.
  if (link.empty()) return fail("Мост не вернул ссылку подключения");
  std::string png = TRY(qr_png_base64(link));
  app_log("bridge", "выпущен QR подключения телефона (pairing-код с моста)");
  return json{{"code", model::text_member(*answer, "code")},
              {"expiresAt", model::text_member(*answer, "expiresAt")},
              {"link", link},
              {"qrPngBase64", png}};
}

// Unlike bridge_pairing_qr, this path does not renew the token after a 401 and does not refuse an
// own-bridge window session.
Result<std::string> create_bridge_connect_qr() {
  std::string address, token;
  std::optional<std::string> name;
  auto session = load_bridge_session();
  if (session) {
    address = session->bridge_url;
    token = session->session_token;
  } else {
    // The lambda fills address, token and name by reference and runs only when no stored session
    // could be loaded. Its error is joined with the session's error, so the user sees why both
    // sources failed.
    auto from_profile = [&]() -> Status {
      fs::path data = TRY(ensure_app_data_dir());
      fs::path file = data / "bridge.json";
      std::error_code ec;
      if (!fs::exists(file, ec))
        return fail("Мост не настроен: создайте " + file.string() +
                    " с полями { url, key, name }. Пример — work/README.md (раздел bridge.json).");
      auto read = read_state_file(file);
      // The file existed a moment ago, so a read that succeeds but finds nothing is reported as
      // the file having vanished.
      if (!read || !*read) return fail("Чтение bridge.json: " + (read ? std::string("файл исчез") : read.error()));
      auto profile = model::deserialize_bridge_profile(**read);
      if (!profile) return fail("Разбор bridge.json (ожидается { url, key, name }): " + profile.error());
      address = std::string(model::trim_unicode(profile->url));
      // An empty url falls back to the main entrance, but an empty key is an error, because no
      // request can be made without a token.
      if (address.empty()) address = std::string(kMainEntrance);
      token = std::string(model::trim_unicode(profile->key));
      if (token.empty()) return fail("В bridge.json не задан key (ключ доступа тенанта)");
      name = profile->name;
      return {};
    }();
    if (!from_profile)
      return fail("Не удалось определить, чем подключаться к мосту. Вход по логину: " + session.error() +
                  ". Файл bridge.json: " + from_profile.error());
  }
  // Trimming runs again here because the value from load_bridge_session has not been trimmed for
  // white space.
  address = trim_trailing_slashes(model::trim_unicode(address));
  token = std::string(model::trim_unicode(token));
  std::string shown = name ? std::string(model::trim_unicode(*name)) : std::string();
  // A name that is missing or only white space is shown as "NOVRA".
  if (shown.empty()) shown = "NOVRA";

  std::string pairing_url = address + "/api/pairing";
  http::Request r = bridge_post(pairing_url);
  r.timeout = std::chrono::seconds(30);  // as its sister command: never wait forever
  r.headers.emplace_back("Authorization", "Bearer " + token);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json{{"device", "desktop-qr"}, {"name", shown}, {"url", address}}.dump();
  auto out = http_agent().send(r);
  if (!out) {
    if (auto text = entrance_failover(out.error(), pairing_url))
      return fail(*text + " Убедитесь, что мост NOVRA запущен и доступен.");
    return fail("Мост недоступен: не удалось связаться с " + pairing_url + " (" + out.error().message + ").");
  }
  if (out->status >= 400)
    return fail("Мост вернул ошибку " + std::to_string(out->status) + ": " + model::first_chars(model::trim_unicode(out->body), 300) +
                ". Проверьте ключ в bridge.json и статус сервиса.");
  auto answer = model::parse_json(out->body);
  if (!answer) return fail("Не удалось разобрать ответ моста: " + answer.error());
  std::string link = model::text_member(*answer, "link");
  if (link.empty()) return fail("Мост не вернул поле link. Возможно, версия моста устарела — обновите novra-bridge.");
  std::string png = TRY(qr_png_base64(link));
  app_log("pairing", "выдан bridge-connect QR (сессионный токен от моста)");
  model::BridgeConnectQr result;
  result.qrPngBase64 = png;
  result.link = link;
  // code and expiresAt are filled only when they are strings; otherwise they keep the defaults
  // that BridgeConnectQr gives them.
  if (answer->contains("code") && (*answer)["code"].is_string()) result.code = (*answer)["code"].get<std::string>();
  if (answer->contains("expiresAt") && (*answer)["expiresAt"].is_string())
    result.expiresAt = (*answer)["expiresAt"].get<std::string>();
  return model::serialize_bridge_connect_qr(result);
}

}  // namespace novra::bridge
