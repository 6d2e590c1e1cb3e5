// Files between this computer and an SSH agent's machine: the user's
// attachments copied into ~/.novra-uploads there before a turn, and the
// files the agent names in its reply copied back into the file store.
// Neither fails a turn: a file that cannot travel is logged and skipped.
#pragma once

#include <string_view>
#include <vector>

#include "turns/records.hpp"

namespace novra::turns {

// The same list with `path` set to "~/.novra-uploads/<unique name>" for each
// file that was copied. Each copy gets a name of its own, so two files of
// one name (or two turns at once) never overwrite each other.
std::vector<Attachment> ssh_upload_attachments(const Connector& connector, const std::vector<Attachment>& attachments);

// Up to 5 existing files of at most 50 MiB named in the reply, copied into
// the file store.
std::vector<Attachment> ssh_fetch_reply_files(const Connector& connector, std::string_view reply);

// The probe that prints which candidates are regular files of at most 50 MiB.
std::string ssh_reply_files_probe(const std::vector<std::string>& candidates);

}  // namespace novra::turns
