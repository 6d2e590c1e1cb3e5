// What the two file-sending commands share: the frame they run in (account
// snapshot, ZURA route), finding the agent, the bearer token and base address
// of an agent server, the checks of a stored file before it is sent, the
// road through the one-shot turn for agents on a computer, and the reading
// of an agent server's answer into the reply message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/agent_base.hpp"
#include "result.hpp"
#include "turns/records.hpp"

namespace novra::files {

// The largest file sent to an agent (inclusive).
inline constexpr std::uint64_t kAgentFileLimit = 209'715'200;

inline constexpr const char* kBadAgentUrlText = "Неподдерживаемый формат url агента";

// Holds the command's account snapshot for this thread and, for a hired
// ZURA agent, its route; both are put back when the frame ends, on every path.
class SendFrame {
 public:
  explicit SendFrame(const std::string& agent_id) : route_(agent_id) {}

 private:
  bridge::OperationScope scope_;
  bridge::ZuraRouteScope route_;
};

// The agent whose id equals `agent_id` exactly. Errors: the agent list's,
// "Агент '{}' не найден".
Result<turns::Agent> find_agent_exactly(const std::string& agent_id);

// The connector's own token when not empty; else, for an "http" connector
// with a URL, the session token for that URL (its error is the result);
// else none.
Result<std::optional<std::string>> bearer_token(const turns::Connector& connector);

// The connector URL without its final "/send"; kBadAgentUrlText when the
// URL is missing or ends otherwise.
Result<std::string> agent_base_url(const turns::Connector& connector);

// The file system's size of a path; 0 when it cannot be read.
std::uint64_t size_or_zero(const std::string& path);

// A stored file that may be sent: inside files/ or avatars/, readable, at
// most kAgentFileLimit bytes (the texts of the store's Base64 read). The
// content is not read: it is streamed from disk when it is sent.
struct SendableFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};
Result<SendableFile> sendable_file(const std::string& path);

// Agents on a computer ("local", "ssh") and the demo ("mock"): the account
// check, the API settings, one run_message with the files, and the reply
// appended to the history. The answer's JSON text.
Result<std::string> send_through_turn(const turns::Agent& agent, const std::string& key, const std::string& message,
                                      const std::vector<turns::Attachment>& attachments,
                                      const std::optional<std::string>& topic,
                                      const std::optional<std::string>& client_msg_id);

// The answer of an agent server: the reply text, the session id kept (then
// `after_session` runs), the server time put on the user's message, the
// reply appended to the history. The answer's JSON text.
std::string finish_server_answer(const std::string& key, const std::string& message, const nlohmann::json& answer,
                                 const std::function<void()>& after_session = {});

}  // namespace novra::files
