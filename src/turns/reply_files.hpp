// Files between the user, the agent and the chat: the note that tells the
// agent where the attached files lie, and the copying of files that a local
// agent names in its reply into the file store, so that the chat shows them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// The message text, then (when there are attachments) the block
// "[Вложения от пользователя — файлы доступны по указанным путям:]" with one
// "- name (kind, mime): path" line per file.
std::string attachments_prompt_note(std::string_view text, const std::vector<Attachment>& attachments);

// Absolute or "~/" paths with a known file extension, in order of first
// appearance, minus caches, the application's own files and hidden files.
std::vector<std::string> reply_file_candidates(std::string_view text);
bool has_known_file_extension(std::string_view path);

// Copies up to 5 files named in a local agent's reply into the file store.
// Never fails: each problem skips one candidate (logged under "connectors").
// Files inside the data folder or under ~/.ssh are never copied.
std::vector<Attachment> local_copy_reply_files(std::string_view reply);

// The file store: .novra-agents/files in the profile folder, created.
Result<std::filesystem::path> connectors_files_dir();
// A new file in the store named "<local time %Y%m%d-%H%M%S-%3f>-<name>",
// created exclusively; an existing name gets "-2", "-3", ... before its
// extension. The file exists (empty) when this returns.
Result<std::filesystem::path> stamped_file_name(std::string_view name);
Attachment attachment_from_file(const std::filesystem::path& stored, std::string_view name);

// ---- the user's attachments ----
// A turn sends only files of the file store (the window gets its attachments
// from the store alone): whatever the road (upload, copy over SSH, a path in
// the prompt), each attachment goes through the store's own check first.

// The store's check of a path: the file's canonical path when it lies in
// the store, else the refusal text ("Доступ к файлу запрещён" for a file
// outside it). The file store builds on this subsystem and hands its check
// in at start-up; until it has, every attachment that exists is refused.
using StoreCheck = std::function<Result<std::filesystem::path>(std::string_view path)>;
void set_store_check(StoreCheck check);

// The file an attachment names, through the store's check: its canonical
// path; none when nothing lies at the path (each road treats a missing file
// its own way, and there is nothing to leak); the check's refusal otherwise.
Result<std::optional<std::filesystem::path>> attachment_store_file(const Attachment& attachment);

// Every attachment through attachment_store_file, before anything of the
// turn is stored or sent: the first refusal.
Status check_attachments(const std::vector<Attachment>& attachments);

}  // namespace novra::turns
