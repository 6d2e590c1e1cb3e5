// Files attached to bridge messages, brought into the file store when the
// bridge conversations are synchronised. Files the bridge does not have (or
// that are too large) are remembered for the process and not asked for
// again until the signed-in account changes or the user signs out.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "turns/records.hpp"

namespace novra::turns {

struct BridgeDownloadSkipped {
  bool remembered = false;
  std::optional<std::string> message;  // none only when skipped as remembered
};
using BridgeDownloadOutcome = std::variant<Attachment, BridgeDownloadSkipped>;

// Downloads `path` from the bridge into files/ as "bridge-<id stem>-<name>".
// A file already there is reused without a request. Only a plain path on
// the bridge's own origin is requested, so a history entry cannot send the
// session token elsewhere.
BridgeDownloadOutcome bridge_download_file(const std::string& bridge_url, const std::optional<std::string>& token,
                                           const std::string& file_id, const std::string& name,
                                           const std::string& path, const std::optional<std::string>& mime);

void remember_failed_download(const std::string& file_id);
void connectors_clear_failed_downloads();

}  // namespace novra::turns
