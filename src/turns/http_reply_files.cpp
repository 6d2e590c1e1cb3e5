/*
 * Downloads the files an agent server lists under "attachments" in its answer into the file store
 * and returns them as attachments. http_fetch_reply_files walks the list and skips, with a log
 * line, any malformed, oversize or off-origin entry. For each remaining entry it takes a name from
 * stamped_file_name and has download_into fetch the bytes; a failed download removes what is at
 * that name and moves on. reply_file_mime and extension_of settle the MIME type and kind when an
 * entry omits them or gives a malformed type.
 */
#include "turns/http_reply_files.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "bridge/bridge_requests.hpp"
#include "http/client.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "turns/file_download.hpp"
#include "turns/reply_files.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checked against the declared sizeBytes and also passed to download_to_file, so a file that
// understates its size is still cut off during the download.
constexpr std::uint64_t kMaxReplyFileBytes = 50ull * 1024 * 1024;
// Counts stored files only: skipped or failed entries do not use up one of the five slots.
constexpr std::size_t kMaxReplyFiles = 5;

std::optional<std::string> text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Lower-cased extension of the last path part: "docs/a.TAR.GZ" gives "gz", while ".bashrc" (dot
// first) and "v1.2/readme" (no dot after the last slash) give "".
std::string extension_of(std::string_view name) {
  auto slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return lower_text(last.substr(dot + 1));
}

// Returns nothing on success and a log text otherwise; the Write case breaks out of the switch to
// reach the shared final return. The caller removes whatever was written at dest.
std::optional<std::string> download_into(const std::string& address, const std::optional<std::string>& token,
                                         const std::string& name, const fs::path& dest) {
  http::Request req = bridge::bridge_get(address);
  req.timeout = std::chrono::seconds(120);
  if (token && !token->empty()) req.headers.emplace_back("Authorization", "Bearer " + *token);
  DownloadResult r = download_to_file(req, dest, kMaxReplyFileBytes);
  switch (r.kind) {
    case DownloadResult::Kind::Saved:
      return std::nullopt;
    case DownloadResult::Kind::Transport:
      return "Transport error при скачивании " + name + ": " + r.text;
    case DownloadResult::Kind::Status:
      return "HTTP " + std::to_string(r.status) + " при скачивании " + name + ": " +
             model::first_chars(model::trim_unicode(r.text), 100);
    case DownloadResult::Kind::TooBig:
      return "файл " + name + " превышает 50МБ после скачивания — пропущен";
    case DownloadResult::Kind::Read:
      return "Ошибка чтения тела файла " + name + ": " + r.text;
    case DownloadResult::Kind::Write:
      break;
  }
  return "Не удалось сохранить " + name + " в files_dir: " + r.text;
}

}  // namespace

// For example, "image/svg+xml" is kept, while "Image/png" fails on the upper case and "text/" on
// the empty subtype, so both fall back to mime_for_extension(extension).
std::string reply_file_mime(const std::optional<std::string>& mime, std::string_view extension) {
  if (mime) {
    const std::string& m = *mime;
    auto slash = m.find('/');
    bool ok = slash != std::string::npos && slash > 0;
    for (std::size_t i = 0; ok && i < slash; ++i) ok = m[i] >= 'a' && m[i] <= 'z';
    // The subtype length is computed only once a "/" has been found past position 0, so npos never
    // enters the subtraction.
    std::size_t sub = ok ? m.size() - slash - 1 : 0;
    ok = ok && sub >= 1 && sub <= 120;
    for (std::size_t i = slash + 1; ok && i < m.size(); ++i) {
      char c = m[i];
      ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
    if (ok) return m;
  }
  return std::string(mime_for_extension(extension));
}

bool is_plain_server_path(std::string_view path) {
  // For example, "/files/a.png" passes, while "files/a.png", "//x/a" and "/a\\b" are refused.
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  for (unsigned char c : path)
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::vector<Attachment> http_fetch_reply_files(std::string_view agent_url, const std::optional<std::string>& token,
                                               const json& answer) {
  std::vector<Attachment> out;
  if (!answer.is_object()) return out;
  auto list = answer.find("attachments");
  if (list == answer.end() || !list->is_array() || list->empty()) return out;
  auto origin = http::url_origin(agent_url);
  if (!origin) {
    app_log("connectors", "http: не удалось извлечь origin из url коннектора");
    return out;
  }
  for (const auto& entry : *list) {
    if (out.size() >= kMaxReplyFiles) break;
    if (!entry.is_object()) continue;
    auto url = text_of(entry, "url");
    auto name = text_of(entry, "name");
    if (!url || url->empty() || !name || name->empty()) continue;
    std::string ext = extension_of(*name);
    std::string mime = reply_file_mime(text_of(entry, "mime"), ext);
    auto kind = text_of(entry, "kind");
    // A missing or empty kind is derived from the extension and the chosen MIME type.
    std::string kind_text = kind && !kind->empty() ? *kind : std::string(attachment_kind_for_mime(ext, mime));
    auto size = entry.find("sizeBytes");
    // Only a non-negative integer sizeBytes above the limit skips the entry early; a missing,
    // negative or non-integer size leaves the limit to the download itself.
    if (size != entry.end() && size->is_number_integer() && !(size->is_number_integer() && *size < 0) &&
        size->get<std::uint64_t>() > kMaxReplyFileBytes) {
      app_log("connectors", "http: файл пропущен (>50МБ): " + *name);
      continue;
    }
    std::string address = *origin + *url;
    // The token goes only to the agent server that gave the answer.
    if (!is_plain_server_path(*url) || !http::same_origin(address, *origin)) {
      app_log("connectors", "http: адрес файла " + *name + " не на сервере агента — пропущен");
      continue;
    }
    auto dest = stamped_file_name(*name);
    if (!dest) {
      app_log("connectors", "files_dir: " + dest.error());
      continue;
    }
    if (auto failure = download_into(address, token, *name, *dest)) {
      // Uses the error_code overload, so a failed removal is ignored rather than thrown and only
      // this entry is dropped.
      std::error_code ec;
      fs::remove(*dest, ec);
      app_log("connectors", "http: не удалось скачать " + *name + ": " + *failure);
      continue;
    }
    Attachment a;
    a.kind = kind_text;
    a.path = path_text(*dest);
    a.name = *name;
    a.mime = mime;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace novra::turns
