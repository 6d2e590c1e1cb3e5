// Sending stored files with the user's text to an agent, and the agent's
// reply back as one chat message. Agents on a computer and the demo get the
// files through the one-shot turn; agent servers ("http") get them in one
// JSON upload, or, for a single file when the server runs on this computer,
// written into its upload folder and announced by name.
//
// The user's message is in the history before anything is sent (also when
// the delivery then fails); the reply is appended when it arrives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::files {

// The marker at the start of a batch refusal: the window then sends the
// same files one by one.
inline constexpr const char* kFilesBatchRefused = "[files-batch-refused]";
inline constexpr std::size_t kBatchFileCountLimit = 10;
inline constexpr std::uint64_t kBatchRawLimit = 209'715'200;
inline constexpr std::uint64_t kBatchBodyLimit = 314'572'800;

struct SendFilesArgs {
  std::string agentId;
  std::vector<turns::Attachment> attachments;
  std::string message;
  std::optional<std::string> topic;
  std::optional<std::string> clientMsgId;
};

// One file. The answer: the reply message followed by "userRawTs" and
// "rawTs", as JSON text.
Result<std::string> send_file_to_agent(const std::string& agent_id, const turns::Attachment& attachment,
                                       const std::string& message, const std::optional<std::string>& topic,
                                       const std::optional<std::string>& client_msg_id);

// Up to ten files as one message; what cannot go as one message is refused
// with a text that begins with kFilesBatchRefused.
Result<std::string> send_files_to_agent(const SendFilesArgs& args);

// Whether a batch fits one request: the sizes add up to at most
// kBatchRawLimit and the payload estimate is at most kBatchBodyLimit.
bool files_upload_size_ok(const std::vector<std::uint64_t>& sizes, std::size_t text_bytes);

}  // namespace novra::files
