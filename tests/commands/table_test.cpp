// The command table is the contract with the front end: its names, modes and
// families must be exactly the ones the front end calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commands/registry.hpp"

using namespace novra::commands;

namespace {

// Collects names into a set, so the comparisons below ignore table order.
std::set<std::string> names_with_mode(Mode mode) {
  std::set<std::string> out;
  for (const auto& c : command_table())
    if (c.mode == mode) out.insert(c.name);
  return out;
}

}  // namespace

// 53 Sync plus 86 Async plus 5 InDispatcher makes 144, so every row has one of these three modes.
// `find_command` must return the address of the table row itself, not of a copy.
TEST(CommandTable, HasAllCommandsOnceWithTheirModes) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 144u);
  std::set<std::string> names;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
    EXPECT_GE(c.name.size(), 6u) << c.name;
    EXPECT_LE(c.name.size(), 28u) << c.name;
    EXPECT_TRUE(c.invoke) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(names_with_mode(Mode::Sync).size(), 53u);
  EXPECT_EQ(names_with_mode(Mode::Async).size(), 86u);
  EXPECT_EQ(names_with_mode(Mode::InDispatcher),
            (std::set<std::string>{"clear_history", "call_debug_log", "bridge_workspace_subscribe",
                                   "bridge_live_unsubscribe", "bridge_workspace_unsubscribe"}));
}

// The front end's synchronous list also covers the InDispatcher commands, so both modes are merged
// before the comparison.
TEST(CommandTable, SynchronousCommandsAreExactlyTheseOnes) {
  const std::set<std::string> sync = {
      "add_agent", "agent_control", "chat_turn_result", "check_agent", "clear_agents", "get_history", "get_live_stream",
      "list_agents", "remove_agent", "bridge_entrance_recheck", "bridge_live_subscribe",
      "bridge_session_status", "call_debug_log", "copy_text_cmd", "delete_file", "export_chat",
      "get_agent_voice", "list_files", "open_path_cmd", "open_url_cmd", "read_file_base64", "reveal_file",
      "share_file_native", "share_text_native", "tts_voices", "app_lock_disable", "app_lock_is_locked",
      "app_lock_mark", "app_lock_set", "app_lock_status", "app_lock_verify", "get_config",
      "local_prefs_read", "local_prefs_write", "notify_native", "notify_progress", "pill_hide",
      "pill_hotkey_status", "pill_move_by", "pill_resize", "set_config", "set_pill_hotkey", "ui_log",
      "yandex_oauth_open", "create_pairing_qr", "host_logs", "host_pairing_qr", "host_sync_agents",
      "list_paired_devices", "local_users_add", "local_users_list", "local_users_remove", "revoke_device",
      "revoke_pairing", "clear_history", "bridge_live_unsubscribe", "bridge_workspace_subscribe",
      "bridge_workspace_unsubscribe"};
  std::set<std::string> got = names_with_mode(Mode::Sync);
  for (const auto& n : names_with_mode(Mode::InDispatcher)) got.insert(n);
  EXPECT_EQ(got, sync);
}

// The family counts add up to 144: 12+4+16+21+22+24+20+25. Map equality also rules out any family
// not listed. So each command belongs to exactly one of these eight.
TEST(CommandTable, EveryFamilyIsComplete) {
  std::map<std::string, int> families;
  for (const auto& c : command_table()) ++families[c.family];
  EXPECT_EQ(families, (std::map<std::string, int>{{"agents", 12},
                                                  {"agent-control", 4},
                                                  {"bridge-session", 16},
                                                  {"bridge-conversations", 21},
                                                  {"bridge-admin", 22},
                                                  {"files", 24},
                                                  {"shell", 20},
                                                  {"host-phone-zura", 25}}));
}

// Non-keyed parameters, such as the app handle or the raw request, must leave `key` empty. The
// camelCase rule is checked only as a lowercase first letter and no underscore, plus no repeated
// key within a command.
TEST(CommandTable, KeysAreCamelCaseAndUniquePerCommand) {
  for (const auto& c : command_table()) {
    std::set<std::string> keys;
    for (const auto& p : c.params) {
      if (p.kind != ParamKind::Keyed) {
        EXPECT_TRUE(p.key.empty()) << c.name;
        continue;
      }
      ASSERT_FALSE(p.key.empty()) << c.name;
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(p.key[0]))) << c.name << " " << p.key;
      EXPECT_EQ(p.key.find('_'), std::string::npos) << c.name << " " << p.key;
      EXPECT_TRUE(keys.insert(p.key).second) << c.name << " " << p.key;
    }
  }
}

// Keyed parameters print as "key: type" and others as their type alone, joined by "; ". For
// example, `pill_move_by` gives "app; dx: f64; dy: f64", with the non-keyed app handle first.
TEST(CommandTable, ParametersOfSomeCommandsReadAsTheFrontEndSendsThem) {
  auto signature = [](std::string_view name) {
    std::string out;
    for (const auto& p : find_command(name)->params) {
      if (!out.empty()) out += "; ";
      out += p.kind == ParamKind::Keyed ? p.key + ": " + p.type : p.type;
    }
    return out;
  };
  EXPECT_EQ(signature("chat_stream"),
            "app; agentId: text; text: text; session: optional text; topic: optional text; "
            "attachments: optional list of struct Attachment; reqId: optional text; clientMsgId: optional text");
  EXPECT_EQ(signature("bridge_mark_read"), "agentId: text; topicId: optional text; seq: optional i64");
  EXPECT_EQ(signature("delete_chat_message"),
            "agentId: text; topic: optional text; index: usize; role: text; text: text");
  EXPECT_EQ(signature("bridge_activity"), "limit: u32; hours: u32");
  EXPECT_EQ(signature("lbw_deploy_bridge"), "port: u16");
  EXPECT_EQ(signature("notify_progress"),
            "app; key: text; title: text; body: text; finished: boolean; lockedTitle: optional text; "
            "lockedBody: optional text");
  EXPECT_EQ(signature("discover_agents"), "target: optional struct SshTarget");
  EXPECT_EQ(signature("bridge_employee_create"),
            "login: text; password: text; agents: list of text; allAgents: boolean; email: optional text");
  EXPECT_EQ(signature("office_call"), "method: text; path: text; body: optional json");
  // The raw upload takes a single non-keyed request parameter, which is why its bytes and headers
  // come through the Call instead of through args.
  EXPECT_EQ(signature("save_file_raw"), "request");
  EXPECT_EQ(signature("pill_move_by"), "app; dx: f64; dy: f64");
}
