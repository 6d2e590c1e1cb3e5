// The live stream of the conversation in view and the workspace stream of the
// whole account: server-sent event streams read on threads of their own, each
// event block forwarded unchanged to the windows ("bridge-live",
// "bridge-workspace"), reconnecting with a growing pause until the window
// unsubscribes or subscribes anew. At most one stream of each kind runs: a
// new subscription ends the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::bridge {

// Line and block ceilings of a stream (bytes, line feeds included).
inline constexpr std::size_t kLiveCeiling = 1048576;

// Command bodies.
Status bridge_live_subscribe(platform::Shell& shell, const std::string& agent_id,
                             const std::optional<std::string>& topic_id);
void bridge_live_unsubscribe();
Status bridge_workspace_subscribe(platform::Shell& shell);
void bridge_workspace_unsubscribe();

// "{base}/api/agents/{id}/live" with "?topic=..&subagent=.." as needed.
std::string live_url(std::string_view base, std::string_view agent_id, const std::optional<std::string>& topic);

// Splits a stream into event blocks as the live loop does: lines end with a
// line feed; a blank line ends a block; a block of only blank and comment
// lines is dropped. feed() answers false when a ceiling was crossed (the
// stream must end); `on_block` gets each block to send.
class LiveBlockReader {
 public:
  explicit LiveBlockReader(std::function<bool(std::string&& block)> on_block) : on_block_(std::move(on_block)) {}
  bool feed(std::string_view chunk);

 private:
  bool line(std::string_view raw);
  std::function<bool(std::string&&)> on_block_;
  std::string partial_;
  std::string block_;
};

#ifdef NOVRA_TEST_HOOKS
// Stream threads still running (to let tests wait for them to end).
int live_threads_running();
#endif

}  // namespace novra::bridge
