// A temporary HOME with the fake claude first on PATH, an agents.json, a
// headless shell that records the turn events, and helpers to wait for a
// turn's end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/store.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"
#include "turns/runner.hpp"
#include "turns/sent_cache.hpp"
#include "turns/turn_events.hpp"

namespace novra::test {

namespace fs = std::filesystem;
using nlohmann::json;

class TurnTest : public ::testing::Test {
 protected:
  TurnTest() {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (std::string(NOVRA_TEST_BIN_DIR) + ":" + old_path_).c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy", "FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_RECORD"})
      ::unsetenv(v);
    turns::sent_cache_testing::clear();
    turns::turn_events_testing::clear_results();
    turns::turn_events_testing::reopen();
    // As at start-up: attachments go through the file store's check.
    files::install_attachment_check();
  }
  ~TurnTest() override {
    // No turn thread may outlive the shell it emits to.
    wait_until([] { return turns::streamed_turns_running() == 0; });
    turns::shutdown_turn_events();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  // A local agent whose config folder holds `scenario` for the fake claude.
  fs::path add_local_agent(const std::string& id, const json& scenario, const std::string& model = "sonnet",
                           json extra = json::object()) {
    fs::path dir = home.path() / ("cfg-" + std::to_string(agents_.size()));
    fs::create_directories(dir);
    if (!scenario.is_null()) write_file(dir / "scenario.json", scenario.dump());
    json agent = {{"id", id}, {"name", id}, {"model", model},
                  {"connector", {{"kind", "local"}, {"configDir", dir.string()}}}};
    for (auto& [k, v] : extra.items()) agent[k] = v;
    agents_.push_back(agent);
    save_agents();
    return dir;
  }
  void add_agent(json agent) {
    agents_.push_back(std::move(agent));
    save_agents();
  }
  void save_agents() {
    json full = json::array();
    for (json a : agents_) {
      for (const char* key : {"name", "role", "model", "status", "avatarInitial", "color"})
        if (!a.contains(key)) a[key] = key == std::string("name") ? a["id"].get<std::string>() : "";
      full.push_back(a);
    }
    write_file(home.data_dir() / "agents.json", full.dump(2));
  }

  // A file of the store (files/ in the data folder) with this content.
  fs::path store_file(const std::string& name, const std::string& content) {
    fs::path path = home.data_dir() / "files" / name;
    write_file(path, content);
    return path;
  }

  // The calls the fake claude recorded in a config folder.
  static std::vector<json> calls(const fs::path& config_dir) {
    std::vector<json> out;
    std::ifstream in(config_dir / "fake-claude-calls.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  // Waits for the "chat-done" of `req_id` (at most `limit` scaled to the
  // machine's load); its payload.
  json wait_done(const std::string& req_id, std::chrono::seconds limit = std::chrono::seconds(20)) {
    json done;
    bool came = wait_until([&] {
      for (const auto& e : shell.events())
        if (e.name == "chat-done" && e.payload_value().value("reqId", "") == req_id) {
          done = e.payload_value();
          return true;
        }
      return false;
    }, limit);
    if (!came) ADD_FAILURE() << "no chat-done for " << req_id;
    return done;
  }

  // The events of one turn as "name:detail" words, in order.
  std::vector<std::string> trace(const std::string& req_id) {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      json p = e.payload_value();
      if (p.value("reqId", "") != req_id) continue;
      std::string word = e.name;
      if (e.name == "chat-status") word += ":" + p.value("status", "") + (p.contains("tool") ? "/" + p["tool"].get<std::string>() : "");
      if (e.name == "chat-delta") word += ":" + p.value("delta", "");
      out.push_back(word);
    }
    return out;
  }

  static json stream_scenario(std::vector<json> lines, int exit_code = 0) {
    json steps = json::array();
    for (auto& l : lines) steps.push_back({{"line", l.is_string() ? l.get<std::string>() : l.dump()}});
    return {{"steps", steps}, {"exit_code", exit_code}};
  }
  static json text_line(const std::string& text) {
    return {{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
  }
  static json tool_line(const std::string& name) {
    return {{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "tool_use"}, {"name", name}}})}}}};
  }
  static json result_line(const std::string& result, const std::string& session, bool is_error = false) {
    return {{"type", "result"}, {"is_error", is_error}, {"session_id", session}, {"result", result}};
  }

  TempHome home;
  platform::HeadlessShell shell;
  json agents_ = json::array();

 private:
  std::string old_path_;
};

}  // namespace novra::test
