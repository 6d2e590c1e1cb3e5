/*
 * Finds file paths in an agent's reply, filters them, and copies the local files that pass into
 * the file store under new time-stamped names. It also holds the store's path check, which every
 * user attachment must pass. reply_file_candidates splits the text into tokens and filters them.
 * local_copy_reply_files resolves each candidate, skips files that are too large, not regular or
 * protected, reserves a store name with stamped_file_name, copies the file into it and builds an
 * Attachment. The store check is process-wide: set_store_check sets it, and attachment_store_file
 * reads it under a mutex for each attachment check_attachments passes in.
 */
#include "turns/reply_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace fs = std::filesystem;

namespace {

// 50 × 1024 × 1024 bytes: a file strictly larger is skipped, and one of exactly this size is still
// copied.
constexpr std::uintmax_t kMaxReplyFile = 52428800;
// Counts copied files, not candidates, so a skipped candidate does not use up one of the five
// slots.
constexpr std::size_t kMaxReplyFiles = 5;

// Matched against the lowercased extension, so every entry must be lowercase to ever match.
constexpr std::array<std::string_view, 61> kKnownExtensions = {
    "png", "jpg",  "jpeg", "gif", "webp", "heic", "bmp",  "svg",  "tiff", "pdf", "txt",  "md",   "rtf",
    "csv", "tsv",  "json", "xml", "yaml", "yml",  "xlsx", "xls",  "docx", "doc", "pptx", "ppt",  "odt",
    "ods", "epub", "zip",  "tar", "gz",   "7z",   "log",  "html", "htm",  "py",  "js",   "ts",   "rs",
    "go",  "java", "kt",   "swift", "c",  "cpp",  "h",    "sh",   "sql",  "toml", "ini", "conf", "ogg",
    "oga", "mp3",  "wav",  "m4a", "webm", "aac",  "flac", "mp4",  "mov"};

// These characters end a path token, so a path with a space in it is cut at the space.
bool is_separator(char c) {
  switch (c) {
    case ' ': case '\r': case '\n': case '\t': case '"': case '\'': case '`': case '(': case ')':
    case '[': case ']': case '<': case '>': case '{': case '}': case ',': case ';':
      return true;
    default:
      return false;
  }
}

// Strips trailing quote marks and punctuation, "»" included.
std::string_view strip_tail(std::string_view t) {
  // Loops because marks can stack: "/tmp/a.png»." loses the '.', then the "»", and leaves
  // "/tmp/a.png", so a path that ends a sentence still matches.
  while (!t.empty()) {
    if (t.ends_with("»")) {
      t.remove_suffix(std::string_view("»").size());
      continue;
    }
    char c = t.back();
    if (c == '"' || c == '\'' || c == '`' || c == ')' || c == ',' || c == '.' || c == ':' || c == ';') {
      t.remove_suffix(1);
      continue;
    }
    break;
  }
  return t;
}

// Compares whole components, so "/a/bc" is not within "/a/b" even though the strings share a
// prefix. Nothing is normalized here, so both paths must already be canonical.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Files the agent must not hand into the chat: the application's own data
// (sessions, tokens, other chats) and the user's SSH keys.
bool is_protected(const fs::path& real) {
  std::error_code ec;
  // The data folder is resolved the same way as the file's path, so a data folder reached through
  // a link still matches. A folder that cannot be resolved protects nothing.
  if (auto data = data_dir()) {
    fs::path d = fs::weakly_canonical(*data, ec);
    if (!ec && is_within(real, d)) return true;
  }
  if (auto home = home_dir()) {
    fs::path ssh = fs::weakly_canonical(*home / ".ssh", ec);
    if (!ec && is_within(real, ssh)) return true;
  }
  return false;
}

}  // namespace

std::string attachments_prompt_note(std::string_view text, const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return std::string(text);
  std::string out(text);
  if (!text.empty()) out += "\n\n";
  out += "[Вложения от пользователя — файлы доступны по указанным путям:]\n";
  for (const auto& a : attachments) out += "- " + a.name + " (" + a.kind + ", " + a.mime + "): " + a.path + "\n";
  return out;
}

bool has_known_file_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot (".bashrc") marks a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = lower_text(name.substr(dot + 1));
  return std::find(kKnownExtensions.begin(), kKnownExtensions.end(), ext) != kKnownExtensions.end();
}

std::vector<std::string> reply_file_candidates(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kSkipped = {
      "/library/caches/",        "/.cache/",         "/.npm/",           "/node_modules/",
      "/.novra-agents/files/",   "/.novra-agents/sessions/", "/.novra-uploads/", "/system/library/",
      "/.git/",                  "/whisper-build/",  "/resources/whisper/", "/resources/piper/"};
  std::vector<std::string> out;
  std::size_t i = 0;
  // Each pass skips a run of separators and takes the next run of non-separators as one token; i
  // only moves forward, so the loop ends at the end of the text.
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    std::string_view token = strip_tail(text.substr(start, i - start));
    if (token.empty()) continue;
    if (!token.starts_with("/") && !token.starts_with("~/")) continue;
    if (!has_known_file_extension(token)) continue;
    // Skipped folders and name prefixes are matched on the lowercased path, so "/Library/Caches/"
    // is skipped like "/library/caches/". The duplicate check below compares the tokens as
    // written.
    std::string lower = lower_text(token);
    bool skip = false;
    for (auto s : kSkipped)
      if (contains(lower, s)) skip = true;
    if (skip) continue;
    // The token starts with "/" or "~/", so rfind always finds a slash and file is the bare name.
    std::string_view file = std::string_view(lower).substr(lower.rfind('/') + 1);
    if (file.starts_with("tts-") || file.starts_with("rec-") || file.starts_with("whisper-") ||
        file.starts_with("."))
      continue;
    if (std::find(out.begin(), out.end(), token) != out.end()) continue;
    out.emplace_back(token);
  }
  return out;
}

Result<fs::path> connectors_files_dir() {
  auto home = home_dir();
  if (!home) return fail(std::string(kNoHomeText));
  fs::path dir = *home / kDataFolderName / "files";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Не удалось создать files/: " + os_error_text(ec.value()));
  return dir;
}

Result<fs::path> stamped_file_name(std::string_view name) {
  fs::path dir = TRY(connectors_files_dir());
  std::string clean = model::drop_bidi_controls(name);
  for (char& c : clean)
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  std::string base = timestamp_file_stem() + "-" + clean;
  auto dot = base.rfind('.');
  // The counter goes before the extension; a name whose only dot starts it
  // ("-.bashrc") has none.
  bool has_ext = dot != std::string::npos && dot > timestamp_file_stem().size() + 1;
  std::string stem = has_ext ? base.substr(0, dot) : base;
  std::string ext = has_ext ? base.substr(dot) : "";
  // Try 1 is the plain stamped name, and later tries put the counter before the extension:
  // "<stamp>-a.txt", then "<stamp>-a-2.txt", and so on, up to 999 tries.
  for (int n = 1; n < 1000; ++n) {
    fs::path candidate = dir / (n == 1 ? base : stem + "-" + std::to_string(n) + ext);
    // O_EXCL creates and claims the name in one step, so two callers never get the same file. The
    // empty file is the reservation that copy_file later overwrites.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return fail("Не удалось создать files/: " + os_error_text(errno));
  }
  return fail("Не удалось создать files/: " + os_error_text(EEXIST));
}

Attachment attachment_from_file(const fs::path& stored, std::string_view name) {
  std::string ext;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && is_valid_utf8(name.substr(dot + 1)))
    ext = lower_text(name.substr(dot + 1));
  Attachment a;
  a.mime = std::string(mime_for_extension(ext));
  a.kind = std::string(attachment_kind_for_mime(ext, a.mime));
  a.path = path_text(stored);
  a.name = std::string(name);
  return a;
}

std::vector<Attachment> local_copy_reply_files(std::string_view reply) {
  std::vector<Attachment> out;
  auto home = home_dir();
  for (const auto& candidate : reply_file_candidates(reply)) {
    if (out.size() >= kMaxReplyFiles) break;
    fs::path path = candidate.starts_with("~/") && home ? *home / candidate.substr(2) : fs::path(candidate);
    std::error_code ec;
    // symlink_status does not follow links, so a candidate that is itself a symlink fails the
    // regular-file test and is skipped.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    auto size = fs::file_size(path, ec);
    if (ec) continue;
    if (size > kMaxReplyFile) {
      app_log("connectors", "файл пропущен (>50МБ): " + candidate);
      continue;
    }
    // Protection is judged on the resolved path, so a link in a parent folder that leads into the
    // data folder or ~/.ssh is still refused. The copy reads from that same resolved path.
    fs::path real = fs::canonical(path, ec);
    if (ec || is_protected(real)) {
      app_log("connectors", "файл не скопирован в чат (служебная или закрытая папка): " + candidate);
      continue;
    }
    std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "file";
    auto dest = stamped_file_name(name);
    if (!dest) {
      app_log("connectors", "files_dir: " + dest.error());
      continue;
    }
    // overwrite_existing is needed because stamped_file_name has already created the empty
    // destination.
    fs::copy_file(real, *dest, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      // The error value is kept first because remove reuses ec. Removing the reserved empty file
      // leaves no empty entry in the store.
      int e = ec.value();
      fs::remove(*dest, ec);
      app_log("connectors", "не удалось скопировать " + candidate + ": " + os_error_text(e));
      continue;
    }
    out.push_back(attachment_from_file(*dest, name));
  }
  return out;
}

namespace {

std::mutex g_store_check_mu;
StoreCheck g_store_check;

}  // namespace

void set_store_check(StoreCheck check) {
  std::lock_guard lock(g_store_check_mu);
  g_store_check = std::move(check);
}

Result<std::optional<fs::path>> attachment_store_file(const Attachment& attachment) {
  std::error_code ec;
  // A missing path returns before the check is consulted, so it succeeds even before
  // set_store_check has run.
  if (fs::symlink_status(attachment.path, ec).type() == fs::file_type::not_found)
    return std::optional<fs::path>();
  StoreCheck check;
  {
    std::lock_guard lock(g_store_check_mu);
    // The function is copied under the lock and called outside it, so a slow check never blocks
    // set_store_check.
    check = g_store_check;
  }
  if (!check) return fail("Доступ к файлу запрещён");
  return std::optional<fs::path>(TRY(check(attachment.path)));
}

Status check_attachments(const std::vector<Attachment>& attachments) {
  for (const auto& a : attachments) TRY_STATUS(attachment_store_file(a));
  return {};
}

}  // namespace novra::turns
