// The records a turn works with: the agent it talks to, the messages of a
// conversation and the files attached to them, and what one turn gives back.
//
// Plain values with the shared model's field names. Until the model's field
// tables for these records land, their JSON forms live in one place,
// turns/record_json, and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace novra::turns {

// A file attached to a message: on this computer, or on an SSH agent's
// machine after an upload.
struct Attachment {
  std::string kind;  // "image", "audio", "document", or what a server gave
  std::string path;
  std::string name;
  std::string mime;
  std::optional<std::uint64_t> durationMs;
  bool operator==(const Attachment&) const = default;
};

// One chat message of a history file.
struct Message {
  std::string role;  // "user" or "agent"
  std::string text;
  std::string ts;    // local time "%Y-%m-%d %H:%M"
  std::vector<Attachment> attachments;
  std::optional<std::string> mid;       // the window's id of a user message
  std::optional<std::string> serverTs;  // the bridge's time stamp
  std::optional<std::string> kind;
  bool operator==(const Message&) const = default;
};

struct DirectLocal {
  std::string uploadsDir;
  std::vector<std::string> hostHints;
  bool operator==(const DirectLocal&) const = default;
};

// How an agent is reached.
struct Connector {
  std::string kind;  // "local", "ssh", "http", "mock"; compared exactly
  std::optional<std::string> configDir;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> keyPath;
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<DirectLocal> directLocal;
  bool operator==(const Connector&) const = default;
};

// The fields of an agents.json entry that a turn reads.
struct Agent {
  std::string id;
  std::string name;
  std::string model;
  Connector connector;
  std::optional<std::string> apiBaseUrl;
  std::optional<std::string> apiKeyFile;
  bool operator==(const Agent&) const = default;
};

// What a turn of any connector gives back.
struct AgentReply {
  std::string reply;
  std::vector<Attachment> attachments;  // reply files, already in the file store
  std::string userMsgTs;                // the bridge's time of the user's message
  std::string msgTs;                    // the bridge's time of the reply
  bool inserted = false;                // added to a turn already running
  bool operator==(const AgentReply&) const = default;
};

}  // namespace novra::turns
