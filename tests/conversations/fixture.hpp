// Shared set-up of the conversation tests: a private HOME with a fake bridge
// (BridgeEnvTest), helpers for history files and their companions, and the
// account change that a sign-in to another person makes.
#pragma once

#include <filesystem>
#include <string>

#include "bridge/account_generation.hpp"
#include "bridge/neighbours.hpp"
#include "conversations/sync_points.hpp"
#include "support/bridge_env.hpp"
#include "support/temp_home.hpp"

namespace novra::test {

class ConversationTest : public BridgeEnvTest {
 protected:
  ConversationTest() {
    bridge::Neighbours n;
    n.forget_history_cache = conversations::forget_history_cache;
    bridge::set_neighbours(n);
  }
  std::filesystem::path history_file(const std::string& stem_and_ending) {
    return home.data_dir() / "history" / stem_and_ending;
  }
  std::string read_history(const std::string& stem_and_ending) { return read_file(history_file(stem_and_ending)); }
  bool has(const std::string& stem_and_ending) { return std::filesystem::exists(history_file(stem_and_ending)); }
  // What a sign-in as another person does to the counter.
  void change_account() {
    std::unique_lock lock(bridge::account_generations_lock());
    bridge::advance_account_generation_locked();
  }
};

}  // namespace novra::test
