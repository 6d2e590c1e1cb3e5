/*
 * Moves the window's sign-in onto this computer's own bridge. bridge_local_login_if_due decides
 * from host.json whether a move is due (window marked local, session.json not usable at the own
 * address) or only the mark is missing (session already there). It polls own_bridge_state until a
 * deadline, then either calls own_bridge_window_login under login_lock or sets the mark through
 * host mode. own_bridge_window_login gets a session from the bridge's "/local/session", writes
 * session.json, and on an account change advances the generation and sets the old history aside.
 */
#include "bridge/own_bridge_window.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/own_bridge.hpp"
#include "bridge/password_login.hpp"
#include "bridge/session_file.hpp"
#include "bridge/set_aside.hpp"
#include "model/json_reader.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Deadline and polling pause for waiting on the own bridge: 12000 ms and 300 ms unless the test
// hook changes them.
std::atomic<long long> g_wait_ms{12000};
std::atomic<long long> g_pause_ms{300};

// A missing or unreadable session file counts as not usable, so a move becomes due.
bool usable_session_at(const fs::path& session_file, std::string_view address) {
  auto read = read_state_file(session_file);
  if (!read || !*read) return false;
  return window_session_at(**read, address);
}

}  // namespace

Result<json> bridge_local_session_login(std::string_view address, std::string_view owner_key) {
  auto out = own_bridge_exchange("POST", std::string(address) + "/local/session", json::object(),
                                 std::string(owner_key), std::chrono::seconds(15));
  // Fails on no answer, on HTTP 400 or above, on a non-JSON body, or without a non-empty string
  // "sessionToken"; otherwise the whole answer object is returned.
  if (!out) return fail("Мост этого компьютера не отвечает (" + out.error() + ")");
  if (out->status >= 400) return fail("Мост этого компьютера не пустил окно (HTTP " + std::to_string(out->status) + ")");
  auto parsed = model::parse_json(out->body);
  if (!parsed) return fail("Мост этого компьютера вернул не-JSON на вход окна: " + parsed.error());
  auto it = parsed->is_object() ? parsed->find("sessionToken") : parsed->end();
  if (!parsed->is_object() || it == parsed->end() || !it->is_string() || it->get<std::string>().empty())
    return fail("Мост этого компьютера не вернул sessionToken");
  return *parsed;
}

bool own_bridge_move_due(const fs::path& session_file, std::string_view own_address) {
  // Without readable host state no move is ever due.
  if (!host_local_bridge_port()) return false;
  return !usable_session_at(session_file, own_address);
}

Status own_bridge_window_login(std::string_view address, std::string_view owner_key) {
  json answer = TRY(bridge_local_session_login(address, owner_key));
  json session = json::object();
  session["bridgeUrl"] = std::string(address);
  // Missing "expiresAt" or "refreshToken" are stored as null, a missing tenant as an empty object
  // and a missing login as "".
  session["expiresAt"] = answer.contains("expiresAt") ? answer["expiresAt"] : json();
  session["local"] = true;
  std::string login = answer.contains("login") && answer["login"].is_string() ? answer["login"].get<std::string>() : "";
  session["login"] = login;
  session["refreshToken"] = answer.contains("refreshToken") ? answer["refreshToken"] : json();
  session["sessionToken"] = answer["sessionToken"];
  session["tenant"] = answer.contains("tenant") ? answer["tenant"] : json::object();
  std::string tenant_id = tenant_id_of(session["tenant"]);

  fs::path path = TRY(session_path());
  auto previous = previous_session_identity(path);
  // When previous login, address and tenant id match, the session is simply saved; otherwise the
  // account changes and the block below runs.
  bool changed = account_changes(previous, login, address, tenant_id);
  std::string bytes = TRY(serialize_session(session));

  if (!changed) {
    TRY_STATUS(bridge_save_session_locked(previous, path, bytes));
  } else {
    Status saved;
    {
      std::unique_lock lock(account_generations_lock());
      advance_account_generation_locked();
      forget_history_cache(data_path());
      connectors_clear_failed_downloads();
      fs::path history = TRY(data_dir()) / "history";
      std::error_code ec;
      // If emptiness cannot be checked, the folder is treated as having entries and is moved.
      bool has_entries = fs::exists(history, ec) && (!fs::is_empty(history, ec) || ec);
      if (has_entries) {
        fs::path aside = TRY(data_dir()) / ("history-do-svoego-mosta-" + local_time_stamp());
        std::error_code mv;
        fs::rename(history, aside, mv);
        // A failed move aborts before session.json is written, so the previous sign-in stays in
        // place.
        if (mv) {
          app_log("bridge", "вход окна в свой мост: прежнюю переписку окна отложить не удалось, вход не выполнен");
          return fail("Не удалось отложить прежнюю переписку окна (" + mv.message() +
                      "). Вход в мост этого компьютера не выполнен");
        }
        (void)ensure_dir(history, "history/");
        app_log("bridge", "вход окна в свой мост (" + login + "): прежняя переписка окна отложена рядом");
      }
      saved = bridge_save_session_locked(previous, path, bytes);
    }
    // Checked after the generation lock is released; the ZURA sign-in is erased only when the new
    // session was saved.
    if (!saved) return saved;
    zura_erase_after_novra_change();
  }
  app_log("bridge", "окно вошло в мост этого компьютера");
  return {};
}

Result<bool> bridge_local_login_if_due() {
  auto host = read_host_state();
  if (!host) return false;
  std::string own = own_bridge_address(host->bridge_port);
  fs::path path = TRY(session_path());
  bool move_due = host->window_local && own_bridge_move_due(path, own);
  // Marking applies only when no move is due and the session already points at the own address.
  bool mark_due = !move_due && usable_session_at(path, own);
  if (!move_due && !mark_due) return false;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms.load());
  OwnBridge bridge;
  while (true) {
    auto state = own_bridge_state();
    if (state && *state) {
      bridge = std::move(**state);
      break;
    }
    // For marking, host mode answering "no bridge" ends the wait at once; an error ("starting")
    // keeps polling until the deadline, as does any answer while a move is due.
    if (state && mark_due) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      app_log("bridge", move_due ? "вход окна в свой мост отложен: мост этого компьютера не подтверждён"
                                 : "мост этого компьютера не подтвердился за 12 с, окно открывается без него");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
  }

  if (move_due) {
    std::lock_guard lock(login_lock());
    // Rechecked under login_lock because another sign-in may have landed during the wait, and the
    // confirmed bridge must still be at the port host.json named.
    if (bridge.base_url == own && own_bridge_move_due(path, own)) {
      TRY_STATUS(own_bridge_window_login(bridge.base_url, bridge.owner_key));
      // True only here, when the window actually signed in to its own bridge; every other path
      // returns false.
      return true;
    }
    return false;
  }
  // The session is already on the own bridge but host.json lacks the mark; setting it makes later
  // starts treat the window as local.
  if (bridge.base_url == own && !host->window_local) {
    auto set = host_set_window_local(true);
    if (set) app_log("bridge", "окно в своём мосту без пометки переноса: пометка поставлена");
    else app_log("bridge", "пометку переноса окна поставить не удалось: " + set.error());
  }
  return false;
}

// False on any failure to find, read or parse session.json.
bool host_session_is_local() {
  auto path = session_path();
  if (!path) return false;
  auto read = read_state_file(*path);
  if (!read || !*read) return false;
  auto v = model::parse_json(**read);
  return v && session_is_own_bridge_window(*v);
}

#ifdef NOVRA_TEST_HOOKS
// Test builds only: shortens the deadline and pause used by bridge_local_login_if_due.
void testing_set_own_bridge_wait(std::chrono::milliseconds deadline, std::chrono::milliseconds pause) {
  g_wait_ms = deadline.count();
  g_pause_ms = pause.count();
}
#endif

}  // namespace novra::bridge
