// The local history of a conversation: one JSON file per conversation in
// history/ of the data folder, holding its messages oldest first.
//
// What callers can rely on:
// - A conversation is named by its history key: the agentId as received
//   (a "/" sub-agent part included), or agentId + "@" + topic for a
//   non-empty topic. The file is history/<safe_file_stem(key)>.json; keys
//   with the same stem share the file and its lock.
// - Every read-modify-write of a history holds history_lock(key) from
//   before the load until after the save; change_history and
//   stamp_user_message do so themselves. The lock is recursive: the
//   operations here take it too, also inside a caller's hold.
// - A history that cannot be read or parsed is reported, never overwritten
//   by the operations here.
// - Saves go through the crash-safe writer and the account guard: a write
//   of an operation whose account changed meanwhile is refused. The file's
//   text is always the indented form of the whole history, byte for byte
//   what writing the whole list gives, however the save came about.
// - The messages of recently used histories are kept in memory, each with
//   the identity of the file it matches (see shell/file_identity.hpp): a
//   file that another program replaced, changed or removed, or that a
//   writer of this process removed, is read anew; an unchanged one is never
//   parsed again. A file written here is known by the inode its rename
//   gave. What is kept is bounded (about 192 MB, the most recently used
//   first); the history in use is always kept.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// Every letter and digit (in the Unicode sense) and "-" stays; every other
// character becomes "_" (invalid UTF-8 bytes too, one "_" each). The
// number of characters does not change.
std::string safe_file_stem(std::string_view key);

// agentId, or agentId + "@" + topic when the topic is given and not empty.
std::string history_key(std::string_view agent_id, const std::optional<std::string>& topic);

// The base agent id: the part before the first "/" when that "/" is neither
// the first nor the last character, else the whole id.
std::string base_agent_id(std::string_view agent_id);

Result<std::filesystem::path> history_dir();
Result<std::filesystem::path> history_file_path(std::string_view key);

// The lock of one history, created on first request and kept for the life
// of the process.
std::shared_ptr<std::recursive_mutex> history_lock(std::string_view key);

// The messages (a copy); an empty list for a missing or blank file. Errors:
// "Чтение истории: {}" (unreadable, not UTF-8), "Разбор истории: {}".
Result<std::vector<Message>> load_history(std::string_view key);

// The messages as the compact JSON array get_history answers; the errors of
// load_history.
Result<std::string> history_json(std::string_view key);

// Replaces the whole history. Errors: the account guard's text, the folder's
// text, the crash-safe writer's text.
Status save_history(std::string_view key, const std::vector<Message>& messages);

// A change of a stored history: gets the messages and changes them in
// place, returning the index of the first message it changed or added (the
// old size for an append), or nullopt when it changed nothing and nothing is
// to be saved.
using HistoryChange = std::function<std::optional<std::size_t>(std::vector<Message>& messages)>;

// Loads, changes and saves a history under its lock; only the end of the
// file from the first changed message on is written anew (the whole file is
// still replaced through the crash-safe writer). A history that cannot be
// loaded is left untouched and the load's error returned; the errors of
// save_history otherwise.
Status change_history(std::string_view key, const HistoryChange& change);

// Puts the bridge's time on the newest matching stored message of `role`
// (by `mid` when given, else by exact text) that has no serverTs yet. A
// blank time changes nothing; every failure is swallowed.
void stamp_user_message(std::string_view key, std::string_view role,
                        const std::optional<std::string>& mid, std::string_view text,
                        std::string_view bridge_time);

// A stored user message equal to a new one: role "user", same text and ts,
// same number of attachments with equal path and name position by position.
bool same_user_message(const Message& stored, std::string_view text,
                       const std::vector<Attachment>& attachments, std::string_view ts);

// Whether one of the newest `window` messages carries this mid (exact).
bool mid_among_recent(const std::vector<Message>& history, std::string_view mid,
                      std::size_t window = 50);

// A whole state file as UTF-8 text under the state-file lock: nullopt when it
// does not exist; the system's text on any other failure (not UTF-8 included).
Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path);

}  // namespace novra::turns

#ifdef NOVRA_TEST_HOOKS
namespace novra::turns::history_testing {

// History files read and parsed by this process so far.
std::size_t files_parsed();
// The memory budget of the histories kept (0: the usual one again), and
// what they take now by the same count.
void set_budget(std::size_t bytes);
std::size_t kept_bytes();

}  // namespace novra::turns::history_testing
#endif
