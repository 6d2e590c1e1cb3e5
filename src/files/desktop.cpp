/*
 * Hands stored files and web addresses to the platform shell once they pass checks. open_path_cmd
 * resolves the path canonically, requires it to lie in files/ or avatars/, and refuses extensions
 * that run something or are unknown. checked_web_url parses an address with libcurl's URL API, and
 * open_url_cmd passes on only its normalised form. save_to_downloads copies a stored file into the
 * folder downloads_folder finds through XDG user-dirs, under a unique name. export_chat writes
 * HTML pages into files/.
 */
#include "files/desktop.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "files/store.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"
#include "turns/reply_files.hpp"

namespace novra::files {

namespace fs = std::filesystem;

namespace {

// Files that would run something when opened; compared lower-cased.
constexpr std::array<std::string_view, 59> kOpenRefusedExtensions = {
    "exe",   "com",     "bat",     "cmd",     "msi",        "msp",  "scr",      "pif",      "cpl",     "hta",
    "lnk",   "reg",     "inf",     "ps1",     "psm1",       "vbs",  "vbe",      "js",       "jse",     "wsf",
    "wsh",   "jar",     "gadget",  "app",     "dmg",        "pkg",  "mpkg",     "command",  "terminal", "tool",
    "workflow", "action", "scpt",  "applescript", "osax",   "prefpane", "kext", "webloc",   "url",     "sh",
    "bash",  "zsh",     "ksh",     "csh",     "py",         "pyw",  "rb",       "pl",       "php",     "run",
    "bin",   "desktop", "appimage", "deb",    "rpm",        "apk",  "so",       "dylib",    "dll"};

// The canonical form of a store folder, with the getter's own error passed
// on and a failure of the canonical form named by `label`.
Result<fs::path> canonical_folder(Result<fs::path> folder, std::string_view label) {
  // A failing getter's own error passes through TRY unchanged; only a failure of the canonical
  // form gets the label.
  fs::path dir = TRY(std::move(folder));
  std::error_code ec;
  // fs::canonical needs the folder to exist and resolves links, so it can be compared with the
  // canonical file path.
  fs::path real = fs::canonical(dir, ec);
  if (ec) return fail(std::string(label) + ": " + os_error_text(ec.value()));
  return real;
}

// The scheme of an absolute address as URL parsers read it (an ASCII letter,
// then letters, digits, "+", "-", "." up to ":"), lower-cased; nothing when
// the text does not start with one.
std::optional<std::string> url_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter; digits, "+", "-" and "." are allowed only after it.
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return scheme;
}

// C0 controls, DEL and the C1 controls, the double quote, and Unicode spaces.
bool dangerous_in_url(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || model::is_unicode_space(c);
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // Gives nothing on an error or a null result; otherwise it copies the text and frees curl's
  // copy.
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

}  // namespace

Status open_path_cmd(platform::Shell& shell, std::string_view path) {
  // A missing path or one that is not a file fails first, with that check's error.
  TRY(files_check_is_file(path));
  std::error_code ec;
  // The canonical path resolves links and "..", so a link inside the store is judged by where it
  // points.
  fs::path real = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail("Файл не найден: " + os_error_text(ec.value()));
  fs::path files = TRY(canonical_folder(files_dir(), "files_dir"));
  fs::path avatars = TRY(canonical_folder(avatars_dir(), "avatars_dir"));
  if (!path_within(real, files) && !path_within(real, avatars))
    return fail("Открыть можно только файл из хранилища приложения");
  const std::string text = path_text(real);
  // The extension is compared with the lower-case list; a file opens only when it is not listed
  // and has_known_file_extension accepts it.
  const std::string ext = type_extension(real.filename().string());
  bool refused = std::find(kOpenRefusedExtensions.begin(), kOpenRefusedExtensions.end(), ext) !=
                 kOpenRefusedExtensions.end();
  if (refused || !turns::has_known_file_extension(text)) return fail("Такой файл открывать нельзя: ." + ext);
  if (auto opened = shell.open_external(text); !opened) return fail("open_path: " + opened.error());
  return {};
}

Status reveal_file(platform::Shell& shell, std::string_view path) {
  // Only the check that the path is a file applies here; unlike open_path_cmd, no store folder is
  // required.
  fs::path file = TRY(files_check_is_file(path));
  if (auto shown = shell.reveal_path(path_text(file)); !shown) return fail("reveal_file: " + shown.error());
  return {};
}

Result<std::string> checked_web_url(std::string_view url) {
  const std::string given(url);
  std::string_view trimmed = model::trim_unicode(url);
  // The scheme is read from the trimmed text, while every error shows the address as it was given.
  auto scheme = url_scheme(trimmed);
  if (!scheme) return fail("open_url: не адрес (relative URL without a base): " + given);
  if (*scheme != "http" && *scheme != "https") return fail("open_url: не http(s)-URL: " + given);
  CurlUrl parsed;
  // Spaces inside the address are written as %20 rather than refused, as a
  // browser's address bar does.
  CURLUcode rc = curl_url_set(parsed.h, CURLUPART_URL, std::string(trimmed).c_str(),
                              CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  // CURLU_URLENCODE and CURLU_ALLOW_SPACE make curl encode spaces and similar characters instead
  // of failing.
  if (rc != CURLUE_OK) return fail("open_url: не адрес (" + std::string(curl_url_strerror(rc)) + "): " + given);
  auto host = parsed.get(CURLUPART_HOST);
  if (!host || host->empty()) return fail("open_url: в адресе нет узла: " + given);
  // curl's rebuilt address is the form that is checked and returned.
  auto normal = parsed.get(CURLUPART_URL);
  if (!normal) return fail("open_url: не адрес (unreadable URL): " + given);
  // The address is walked by char_at, so multi-byte characters are tested by their code point
  // rather than byte by byte.
  for (std::size_t i = 0; i < normal->size();) {
    model::TextChar c = model::char_at(*normal, i);
    if (dangerous_in_url(c.code)) return fail("open_url: в адресе остались опасные знаки: " + given);
    i += c.length;
  }
  return *normal;
}

Status open_url_cmd(platform::Shell& shell, std::string_view url) {
  std::string address = TRY(checked_web_url(url));
  if (auto opened = shell.open_external(address); !opened) return fail("open_url: " + opened.error());
  return {};
}

Status copy_text_cmd(platform::Shell& shell, std::string_view text) {
  if (auto copied = shell.write_clipboard(text); !copied) return fail("copy_text clip: " + copied.error());
  return {};
}

std::optional<fs::path> downloads_folder() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path config = *home / ".config";
  // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise ~/.config is read.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
  // A missing user-dirs.dirs ends the loop at once, leading to ~/Downloads.
  std::ifstream dirs(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    // Only lines of the exact form XDG_DOWNLOAD_DIR="…" count.
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // Example: "$HOME/Downloads" gives home/Downloads, and "$HOME" alone gives home itself.
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      while (rest.starts_with("/")) rest.erase(0, 1);
      return rest.empty() ? *home : *home / rest;
    }
    // Any other value, such as a relative path, is skipped and the search goes on with later
    // lines.
    if (value.starts_with("/")) return fs::path(value);
  }
  return *home / "Downloads";
}

Result<std::string> save_to_downloads(std::string_view path, const std::optional<std::string>& name) {
  // given supplies the default name, while the bytes are copied from the stored path that
  // stored_file_path resolves.
  fs::path given = TRY(files_check_is_file(path));
  // Like reading a file back, copying one out is for what the store holds:
  // the window's path must not make any readable file a download.
  fs::path source = TRY(stored_file_path(path));
  auto folder = downloads_folder();
  if (!folder) return fail("Не найден каталог «Загрузки»");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("Не удалось открыть «Загрузки»: " + os_error_text(ec.value()));
  std::string file_name;
  // The name is sanitised and then trimmed; when that leaves nothing, the source's own name is
  // used.
  if (name) file_name = std::string(model::trim_unicode(sanitize_file_name(*name)));
  if (file_name.empty()) {
    if (given.filename().empty()) return fail("У файла нет имени");
    file_name = path_text(given.filename());
  }
  // files_unique_name picks a name not yet taken in the folder, so an existing download is never
  // replaced.
  auto saved = copy_to_new_file(source, files_unique_name(*folder, file_name));
  if (!saved) return fail("Не удалось сохранить: " + os_error_text(saved.error()));
  return path_text(*saved);
}

Result<std::string> export_chat(std::string_view name, std::string_view html) {
  // The size is checked before anything is written; exactly kExportLimit bytes still pass.
  if (html.size() > kExportLimit) return fail("Экспорт слишком большой (>20 МБ)");
  fs::path dir = TRY(files_dir());
  fs::path target = dir / (timestamp_file_stem() + "-" + sanitize_file_name(name) + ".html");
  if (auto written = write_whole_file(target, html); !written)
    return fail("Не удалось сохранить экспорт: " + os_error_text(written.error()));
  return path_text(target);
}

}  // namespace novra::files
