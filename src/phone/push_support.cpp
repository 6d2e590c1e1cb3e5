#include "phone/push_support.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge_requests.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "office/support.hpp"
#include "phone/devices.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"

namespace novra::phone {
namespace {

using nlohmann::json;

// Names only the agent: nothing of the message or the reply goes to the gateway.
std::string push_body(const std::string& agent_name, const std::vector<std::string>& tokens) {
  return json{{"agent", agent_name}, {"tokens", tokens}}.dump();
}

void push_sender_thread_main(const std::string& url, const std::vector<std::string>& tokens,
                             const std::string& agent_name) {
  http::Request request = bridge::bridge_post(url);
  request.timeout = std::chrono::seconds(10);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = push_body(agent_name, tokens);
  auto outcome = bridge::send_on_agent(request);
  if (outcome && outcome->status < 400) return;
  app_log("push", "шлюз недоступен: " + (outcome ? "HTTP " + std::to_string(outcome->status) : outcome.error().message));
}

}  // namespace

ApiAnswer api_push_register(const ApiRequest& request, const std::string& device_id) {
  auto parsed = api_read_json(request);
  if (!parsed) return parsed.error();
  std::string token(model::trim_unicode(body_text(*parsed, "apnsToken")));
  if (token.empty()) return api_error(400, "Не указан apnsToken");
  if (auto stored = register_push_token(device_id, token); !stored) return api_error(500, stored.error());
  return api_response_json(200, json{{"ok", true}});
}

void spawn_reply_push(const std::string& agent_name) {
  std::string url = get_config().pushGatewayUrl;
  if (model::is_blank(url)) return;
  std::vector<std::string> tokens = push_tokens();
  if (tokens.empty()) return;
  try {
    std::thread(push_sender_thread_main, std::move(url), std::move(tokens), agent_name).detach();
  } catch (const std::system_error& e) {
    // The reply is stored already; the phones are only not told.
    app_log("push", std::string("не удалось создать поток push: ") + e.what());
  }
}

ApiAnswer api_support(const ApiRequest& request) {
  auto parsed = api_read_json(request);
  if (!parsed) return parsed.error();
  std::string message = body_text(*parsed, "message");
  if (model::is_blank(message)) return api_error(400, "Пустое сообщение");
  auto delivery = office::send_support_request(message, office::SupportReader::phone);
  if (!delivery) return api_error(500, delivery.error());
  // The command's compact text, read back as a free object: its keys then
  // come out in byte order as the phone API writes every object.
  auto value = model::parse_json(*delivery);
  return api_response_json(200, value ? *value : json::object());
}

}  // namespace novra::phone
