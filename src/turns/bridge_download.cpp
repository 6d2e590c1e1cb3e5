/*
 * Brings bridge attachments into the connectors file folder and remembers, for the whole process,
 * the ids of files not to request again. `bridge_download_file` derives the mime type and kind
 * from the name's extension, builds the local name, and reuses a file already present. It then
 * checks the remembered set and issues an authorised GET, mapping each download outcome to an
 * Attachment or a skip with a message. Permanent failures call `remember_failed_download`;
 * `connectors_clear_failed_downloads` empties the set.
 */
#include "turns/bridge_download.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "bridge/bridge_requests.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"
#include "turns/file_download.hpp"
#include "turns/history.hpp"
#include "turns/http_reply_files.hpp"
#include "turns/reply_files.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace {

namespace fs = std::filesystem;

// 50 MiB, i.e. 52,428,800 bytes. A larger body ends as TooBig and is remembered.
constexpr std::uint64_t kMaxBridgeFileBytes = 50ull * 1024 * 1024;

// One set per process, guarded by `mu`.
struct FailedDownloadSet {
  std::mutex mu;
  std::set<std::string> ids;
};
FailedDownloadSet& failed_downloads() {
  static FailedDownloadSet set;
  return set;
}

bool is_remembered(const std::string& id) {
  auto& set = failed_downloads();
  std::lock_guard guard(set.mu);
  return set.ids.contains(id);
}

BridgeDownloadSkipped skipped(std::string message, bool remembered = false) {
  return BridgeDownloadSkipped{remembered, std::move(message)};
}

}  // namespace

void remember_failed_download(const std::string& file_id) {
  auto& set = failed_downloads();
  std::lock_guard guard(set.mu);
  set.ids.insert(file_id);
}

void connectors_clear_failed_downloads() {
  auto& set = failed_downloads();
  std::lock_guard guard(set.mu);
  set.ids.clear();
}

BridgeDownloadOutcome bridge_download_file(const std::string& bridge_url, const std::optional<std::string>& token,
                                           const std::string& file_id, const std::string& name,
                                           const std::string& path, const std::optional<std::string>& mime) {
  // The extension is the text after the last dot, unless that dot is the first character
  // (".bashrc" has none). It is lower-cased: "Report.PDF" gives "pdf". An extension that is not
  // valid UTF-8 stays empty.
  std::string ext;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && is_valid_utf8(std::string_view(name).substr(dot + 1)))
    ext = lower_text(std::string_view(name).substr(dot + 1));
  Attachment a;
  a.mime = reply_file_mime(mime, ext);
  a.kind = std::string(attachment_kind_for_mime(ext, a.mime));
  a.name = name;
  // After bidi controls are dropped, NUL and both slashes become '_', so "a/b.txt" is stored as
  // "bridge-<stem>-a_b.txt" inside the folder.
  std::string clean = model::drop_bidi_controls(name);
  for (char& c : clean)
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  std::string local_name = "bridge-" + safe_file_stem(file_id) + "-" + clean;
  auto dir = connectors_files_dir();
  if (!dir) return skipped(dir.error());
  fs::path local = *dir / local_name;
  a.path = path_text(local);
  std::error_code ec;
  // `symlink_status` makes even a dangling link count as present, so it is returned without a
  // request; a status error counts as absent.
  if (fs::exists(fs::symlink_status(local, ec))) return a;
  // A remembered id is skipped silently, with no message.
  if (is_remembered(file_id)) return BridgeDownloadSkipped{true, std::nullopt};

  std::string address = bridge_url + path;
  // The session token goes only to the bridge itself.
  if (!is_plain_server_path(path) || !http::same_origin(address, bridge_url)) {
    remember_failed_download(file_id);
    return skipped("адрес файла " + name + " не на мосту — пропущен, больше не пробуем", true);
  }
  http::Request req = bridge::bridge_get(address);
  req.timeout = std::chrono::seconds(120);
  if (token && !token->empty()) req.headers.emplace_back("Authorization", "Bearer " + *token);
  DownloadResult r = download_to_file(req, local, kMaxBridgeFileBytes);
  switch (r.kind) {
    case DownloadResult::Kind::Saved:
      return a;
    case DownloadResult::Kind::Transport:
      return skipped("сеть при скачивании " + name + ": " + r.text);
    case DownloadResult::Kind::Status:
      // Client errors other than 401, 403, 408 and 429 are treated as permanent: a 404 is
      // remembered, while a 429 or a 500 is tried again on the next sync.
      if (r.status >= 400 && r.status <= 499 && r.status != 401 && r.status != 403 && r.status != 408 &&
          r.status != 429) {
        remember_failed_download(file_id);
        return skipped("HTTP " + std::to_string(r.status) + " при скачивании " + name +
                           " — файла у моста нет, больше не пробуем",
                       true);
      }
      return skipped("HTTP " + std::to_string(r.status) + " при скачивании " + name);
    case DownloadResult::Kind::TooBig:
      remember_failed_download(file_id);
      return skipped(name + " больше 50МБ — пропущен, больше не пробуем", true);
    case DownloadResult::Kind::Read:
      return skipped("чтение тела " + name + ": " + r.text);
    case DownloadResult::Kind::Write:
      // A write failure falls through to the message below, which says whether the rename or the
      // write failed.
      break;
  }
  return skipped((r.renamed ? "rename " : "запись ") + name + ": " + r.text);
}

}  // namespace novra::turns
