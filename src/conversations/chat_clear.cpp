#include "conversations/chat_clear.hpp"

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/pending_clear.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "conversations/companion_files.hpp"
#include "model/collections.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/device_id.hpp"
#include "shell/dir_listing.hpp"
#include "shell/helpers.hpp"
#include "turns/history.hpp"

namespace novra::conversations {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The current UTC time as "%Y-%m-%dT%H:%M:%S.mmmZ".
std::string clear_time_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
  return buf;
}

std::string key_of(const std::string& agent_id, const std::optional<std::string>& topic) {
  return turns::history_key(agent_id, topic);
}

// What a confirmed clear leaves: nothing.
void forget_unconfirmed_clear(std::string_view key) {
  remove_clear_tombstone(key);
  remove_pending_clear(key);
  remove_skip_list(key);
}

// A companion file as it was before the clear touched it (nothing: missing),
// so that a clear that cannot finish leaves it as it found it.
struct Previous {
  Result<fs::path> path;
  std::optional<std::string> bytes;
};

Previous previous_of(Result<fs::path> path) {
  std::optional<std::string> bytes;
  if (path)
    if (auto read = read_state_file(*path); read && *read) bytes = std::move(**read);
  return {std::move(path), std::move(bytes)};
}

void put_back(const Previous& p) {
  if (!p.path) return;
  if (p.bytes) {
    (void)write_file_atomic(*p.path, *p.bytes);
  } else {
    std::error_code ec;
    fs::remove(*p.path, ec);
  }
}

// The tombstone and the pending-clear marker of a clear at `at`.
Status remember_unconfirmed_clear(const std::string& key, const std::string& agent_id,
                                  const std::optional<std::string>& topic, const std::string& at) {
  TRY_STATUS(write_clear_tombstone(key, at));
  auto permit = TRY(bridge::chat_cache_write_allowed());
  fs::path path = TRY(bridge::pending_clear_path(key));
  std::string bytes = model::serialize_pending_clear({agent_id, topic, at});
  auto written = write_file_atomic(path, bytes);
  if (!written) return fail("Запись метки очистки: " + written.error());
  return {};
}

// Under the history lock: first the tombstone and the marker, then the
// history file and the sync point go. In this order a full disk cannot leave
// a cleared chat without the marks that keep a later sync from bringing the
// messages back; when any step fails, the history and the marks stay as they
// were and the error says what failed.
Status clear_local_history(const std::string& key, const std::string& agent_id,
                           const std::optional<std::string>& topic) {
  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  auto permit = TRY(bridge::chat_cache_write_allowed());
  fs::path path = TRY(turns::history_file_path(key));
  Previous tombstone = previous_of(history_cleared_path(key));
  Previous marker = previous_of(bridge::pending_clear_path(key));
  Status done = remember_unconfirmed_clear(key, agent_id, topic, clear_time_now());
  std::error_code ec;
  if (done && !fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    done = fail("Не удалось очистить историю: " + os_error_text(ec.value()));
  if (!done) {
    put_back(tombstone);
    put_back(marker);
    return done;
  }
  remove_sync_point(key);
  return {};
}

}  // namespace

Result<HistoryAddress> bridge_history_url(std::string_view agent_id) {
  auto agents = TRY(agents::list_agents());
  for (const auto& agent : agents) {
    if (agent.id != agent_id) continue;
    if (agent.connector.kind != "http") return fail("не мостовой агент");
    if (!agent.connector.url) return fail("у агента нет url коннектора");
    std::string_view url = *agent.connector.url;
    if (!url.ends_with("/send")) return fail("неподдерживаемый формат url агента");
    url.remove_suffix(5);
    return HistoryAddress{std::string(url) + "/history", agent.connector.token.value_or("")};
  }
  return fail("Агент '" + std::string(agent_id) + "' не найден");
}

std::string with_topic_query(std::string url, const std::optional<std::string>& topic) {
  // Encoded, so that a topic id cannot add items of its own to the query.
  if (topic && !topic->empty()) url += "?topic=" + bridge::percent_encode_segment(*topic);
  return url;
}

http::Outcome bridge_delete_history_request(std::string_view url, std::string_view device_id,
                                            const std::optional<json>& body, std::string_view token) {
  http::Request request;
  request.method = "DELETE";
  request.url = bridge::on_active_entrance(url);
  request.timeout = std::chrono::seconds(20);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (!device_id.empty()) request.headers.emplace_back("X-Device-Token", std::string(device_id));
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  return bridge::http_agent().send(request);
}

Result<bool> bridge_delete_history(std::string_view url, std::string_view token, const std::optional<json>& body) {
  std::string device = device_id().value_or("");
  auto transport_text = [&](const http::Outcome& o) {
    return bridge::entrance_failover(o.error(), url).value_or(o.error().message);
  };
  auto first = bridge_delete_history_request(url, device, body, token);
  if (!first) return fail(transport_text(first));
  if (first->status < 400) return true;
  if ((first->status != 401 && first->status != 403) || token.empty()) return false;
  std::string fresh = TRY(bridge::refresh_bridge_session(std::string(token)));
  auto again = bridge_delete_history_request(url, device, body, fresh);
  if (!again) return fail(transport_text(again));
  return again->status < 400;
}

Status clear_chat(const std::string& agent_id, const std::optional<std::string>& topic) {
  bridge::OperationScope scope;
  std::string key = key_of(agent_id, topic);
  // The tombstone and the marker are written with the local clear; the
  // bridge's confirmation removes them again, anything else leaves them for
  // a later delivery.
  TRY_STATUS(clear_local_history(key, agent_id, topic));

  if (auto address = bridge_history_url(agent_id)) {
    TRY_STATUS(bridge::ensure_account_unchanged());
    auto answer = bridge_delete_history(with_topic_query(address->url, topic), address->token, std::nullopt);
    if (!answer) app_log("bridge", "clear_chat " + key + ": мост недоступен: " + answer.error());
    if (answer && *answer) forget_unconfirmed_clear(key);
  }
  return {};
}

Status clear_history(const std::string& agent_id) {
  // Under the history lock: a turn that read the history before the clear
  // would otherwise write it all back with its reply.
  auto lock = turns::history_lock(agent_id);
  std::lock_guard guard(*lock);
  fs::path path = TRY(turns::history_file_path(agent_id));
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return fail("Не удалось очистить историю: " + os_error_text(ec.value()));
  remove_sync_point(agent_id);
  return {};
}

void bridge_send_pending_clear(std::string_view key) {
  auto marker = bridge::load_pending_clear(key);
  if (!marker) return;
  auto address = bridge_history_url(marker->agent);
  if (!address) return;
  if (!bridge::ensure_account_unchanged()) return;
  auto answer = bridge_delete_history(with_topic_query(address->url, marker->topic), address->token, std::nullopt);
  if (!answer || !*answer) return;
  app_log("bridge", "очистка " + std::string(key) + " досдана мосту (ждала с " + marker->at + ")");
  forget_unconfirmed_clear(key);
}

void retry_pending_clears() {
  bridge::OperationScope scope;
  // Without a history folder there is nothing to deliver (and nothing to create).
  auto data = data_dir();
  std::error_code ec;
  if (!data || !fs::is_directory(*data / "history", ec)) return;
  auto dir = turns::history_dir();
  if (!dir) return;
  DirListing listing(*dir);
  if (!listing.error().empty()) return;
  std::vector<std::string> keys;
  while (auto entry = dir_entries_next(listing)) {
    std::string name = entry->path().filename().string();
    if (!is_valid_utf8(name) || name.size() <= 12 || !name.ends_with(".clearpending")) continue;
    auto text = turns::read_file_text(entry->path());
    if (!text || !*text) continue;
    auto marker = model::deserialize_pending_clear(**text);
    if (!marker) {
      app_log("bridge", "метка очистки " + name + " нечитаема");
      continue;
    }
    keys.push_back(key_of(marker->agent, marker->topic));
  }
  for (const auto& key : keys) bridge_send_pending_clear(key);
}

void pending_clears_thread_main() { retry_pending_clears(); }

void start_pending_clears_pass() {
  try {
    std::thread(pending_clears_thread_main).detach();
  } catch (const std::system_error& e) {
    app_log("bridge", std::string("проход по меткам очистки не запущен: ") + e.what());
  }
}

}  // namespace novra::conversations
