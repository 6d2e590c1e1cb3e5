// What the bridge session code asks of its neighbours: the ZURA client, host
// mode, the conversation caches and the file store. Each of those subsystems builds on the
// bridge code, so they hand their operations in here at start-up (and tests
// hand in stand-ins). An operation nobody handed in answers as if that
// subsystem had nothing to say: no ZURA sign-in, no host mode, no cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::bridge {

// Host mode's answer about its own bridge's owner key.
enum class OwnerAccessKind { None, NotYet, Access };
struct OwnerAccess {
  OwnerAccessKind kind = OwnerAccessKind::None;
  std::string base_url;  // "http://127.0.0.1:{port}" with Access
  std::string key;       // 64 hex digits with Access
};

// The two fields of host.json that the bridge session code reads.
struct HostWindowState {
  std::uint16_t bridge_port = 0;
  bool window_local = false;
};

// What the agent list that mirrors the bridge asks of the file store for one
// agent's picture.
struct AgentPictureAsk {
  std::string_view agent_id;
  std::string_view avatar;                   // the bridge's "avatar" value; empty when none
  std::optional<std::string> local_picture;  // the avatarPath of the local agent of that id
  std::string_view bridge_base;              // the session's bridge URL, no trailing "/"
  std::string_view token;                    // its session token
};

struct Neighbours {
  // ZURA client.
  std::function<bool(std::string_view url)> zura_is_service_url;
  std::function<Result<std::string>()> zura_session_token_for_route;
  // nullopt when the token is not the ZURA session's token.
  std::function<std::optional<Result<std::string>>(const std::string& refused_token)> zura_refresh_session;
  std::function<void()> zura_erase_after_novra_change;
  std::function<bool(const std::string& agent_id)> zura_is_hired_agent_id;
  std::function<void()> zura_route_clear;
  std::function<std::string()> zura_base_url;
  // Host mode.
  std::function<OwnerAccess()> host_owner_access;
  std::function<std::optional<std::string>()> host_public_url;
  std::function<Status(bool)> host_set_window_local;
  std::function<Result<HostWindowState>()> read_host_state;
  // Conversations and turns.
  std::function<void(const std::string& data_dir_text)> forget_history_cache;
  std::function<void()> clear_failed_downloads;
  // File store: the stored picture's path, or nullopt for none.
  std::function<std::optional<std::string>(const AgentPictureAsk&)> agent_picture;
};

// Installs the neighbours' operations (at start-up, before bridge threads
// run). Each subsystem fills in its own fields through update_neighbours:
//   bridge::update_neighbours([](bridge::Neighbours& n) { n.host_owner_access = ...; });
// set_neighbours replaces all of them (tests).
void set_neighbours(Neighbours n);
void update_neighbours(const std::function<void(Neighbours&)>& edit);
const Neighbours& neighbours();

// Calls with the defaults described above.
bool zura_is_service_url(std::string_view url);
Result<std::string> zura_session_token_for_route();
std::optional<Result<std::string>> zura_refresh_session(const std::string& refused_token);
void zura_erase_after_novra_change();
bool zura_is_hired_agent_id(const std::string& agent_id);
void zura_route_clear();
std::string zura_base_url();
// Access only for a base "http://127.0.0.1:{port}" and a key that is not
// empty: any other answer of host mode counts as not hosting, so the owner
// key never goes to another host.
OwnerAccess host_owner_access();
std::optional<std::string> host_public_url();
Status host_set_window_local(bool on);
Result<HostWindowState> read_host_state();
std::optional<std::uint16_t> host_local_bridge_port();
void forget_history_cache(const std::string& data_dir_text);
void connectors_clear_failed_downloads();
std::optional<std::string> agent_picture(const AgentPictureAsk& ask);

}  // namespace novra::bridge
