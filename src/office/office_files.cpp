/*
 * Downloads an office file by id and saves it under a free name in Downloads. office_file_save
 * checks the id and takes the own bridge when office_local_ready offers it, or else the signed-in
 * bridge with one refresh after a 401. Both routes read through fetch_bounded, which keeps at most
 * one byte past the limit, and body_of, which turns that into bytes or an error text.
 * write_new_file_in writes and syncs a hidden .part file, then links it under a name, trying fresh
 * names when one is taken meanwhile.
 */
#include "office/office_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"
#include "bridge/own_bridge.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "files/desktop.hpp"
#include "files/store.hpp"
#include "model/collections.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"

namespace novra::office {

namespace fs = std::filesystem;

namespace {

constexpr auto kFileTimeout = std::chrono::seconds(90);
const char* const kFileGoneText = "Файл не найден: откройте письмо заново";
const char* const kTooLargeText = "Файл больше 25 МБ: откройте письмо в своей почте";

// One GET, its body read up to one byte past `limit`: an answer that runs
// longer is cut off there instead of being held whole.
struct Fetched {
  std::optional<http::TransportError> failure;  // the exchange broke off
  bool answered = false;                        // a status line came
  int status = 0;
  std::string body;  // only for a status below 400
  bool too_large = false;
};

Fetched fetch_bounded(const http::Request& request, std::size_t limit) {
  Fetched f;
  http::StreamHandler handler;
  handler.on_head = [&f](const http::Response& head) {
    f.answered = true;
    f.status = head.status;
    return head.status < 400;  // a refusal's body is not needed
  };
  handler.on_data = [&f, limit](std::string_view chunk) {
    // The substr length limit + 1 - size is the room left before the one extra byte: with a limit
    // of 10, a body of 8 bytes and a chunk of 5, 3 bytes are kept, the size becomes 11, too_large
    // is set and the false return stops the reading.
    f.body.append(chunk.substr(0, limit + 1 - f.body.size()));
    f.too_large = f.body.size() > limit;
    return !f.too_large;
  };
  auto outcome = bridge::http_agent().stream(request, handler);
  // A broken exchange keeps whatever status on_head saw; when the stream ended normally without
  // on_head running, the status comes from its outcome.
  if (!outcome) {
    f.failure = outcome.error();
  } else if (!f.answered) {
    f.answered = true;
    f.status = outcome->status;
  }
  return f;
}

// The bytes of an answer below 400, or why there are none.
Result<std::string> body_of(Fetched& f) {
  // The size check comes first, so an answer cut off at the limit is reported as too large and not
  // as a broken transfer.
  if (f.too_large) return fail(kTooLargeText);
  if (f.failure) return fail("Файл не докачался: " + f.failure->message);
  return std::move(f.body);
}

http::Request file_request(const std::string& url, const std::string& bearer) {
  http::Request r = bridge::bridge_get(url);
  r.headers.emplace_back("Authorization", "Bearer " + bearer);
  r.timeout = kFileTimeout;
  return r;
}

// From this computer's own bridge with the owner key.
Result<std::string> office_file_download(const std::string& url, const std::string& key, std::size_t limit) {
  Fetched f = fetch_bounded(bridge::own_bridge_file_get(url, key, kFileTimeout), limit);
  if (!f.answered) return fail(bridge::kOfficeStartingText);
  if (f.status == 404) return fail(kFileGoneText);
  if (f.status >= 400) return fail("Офис не отдал файл (код " + std::to_string(f.status) + ")");
  return body_of(f);
}

std::string bridge_file_status_error(const Fetched& f) {
  if (!f.answered) return "Не удалось соединиться с мостом: " + (f.failure ? f.failure->message : std::string());
  return "Мост не отдал файл (код " + std::to_string(f.status) + ")";
}

// From the signed-in bridge with the session token, under the account guard.
Result<std::string> signed_in_download(const std::string& path) {
  bridge::OperationScope scope;
  bridge::BridgeSessionFields session = TRY(bridge::session_for_operation());
  TRY_STATUS(bridge::ensure_account_unchanged());
  std::string url = session.bridge_url + path;

  Fetched f = fetch_bounded(file_request(url, session.session_token), kOfficeFileLimit);
  if (!f.answered) {
    if (auto text = bridge::entrance_failover(*f.failure, url)) return fail(*text);
    return fail(bridge_file_status_error(f));
  }
  // After a 401 the session is refreshed once and session.json is read again: the repeat is sent
  // only if the stored token is the fresh one and the identity still matches the session read
  // above, so a sign-in by another account in between gets nothing. A second refusal of any
  // status, 404 included, gives the generic code text.
  if (f.status == 401) {
    std::string fresh = TRY(bridge::refresh_bridge_session(session.session_token));
    auto now = bridge::load_bridge_session_full();
    if (!now || now->session_token != fresh || !bridge::same_session_identity(*now, session))
      return fail("Вход сменился: откройте письмо заново");
    f = fetch_bounded(file_request(url, fresh), kOfficeFileLimit);
    if (!f.answered || f.status >= 400) return fail(bridge_file_status_error(f));
    return body_of(f);
  }
  if (f.status == 404) return fail(kFileGoneText);
  if (f.status >= 400) return fail(bridge_file_status_error(f));
  return body_of(f);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string hidden_part_name() {
  // Each thread seeds its own generator once from random_device; the name has 37 characters, so
  // the 40-byte buffer holds it with its terminator.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char text[40];
  std::snprintf(text, sizeof text, ".novra-download-%016llx.part", static_cast<unsigned long long>(random()));
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write sends the rest again; EINTR retries, and a zero count counts as failure so the
    // loop cannot spin.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Gives the whole hidden file the name `target` unless that name is taken
// by then: a hard link, which fails instead of replacing; where the file
// system has no links, the name is first taken by an empty file of our own,
// which the rename then replaces. 0 or the errno.
int name_without_replacing(const fs::path& hidden, const fs::path& target) {
  if (::link(hidden.c_str(), target.c_str()) == 0) return 0;
  int err = errno;
  // Only errors meaning the file system has no hard links lead to the fallback; EEXIST and any
  // other error go back to the caller as they are.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return err;
  int placeholder = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (placeholder < 0) return errno;
  ::close(placeholder);
  if (::rename(hidden.c_str(), target.c_str()) == 0) return 0;
  err = errno;
  ::unlink(target.c_str());
  return err;
}

}  // namespace

bool office_file_id_valid(std::string_view id) {
  // Example: "0123456789ab-report.pdf" has 12 lower-case hex digits, the dash at index 12 and the
  // name "report.pdf"; the minimum size of 14 leaves at least one byte of name.
  if (id.size() < 14 || id.size() > 220 || id[12] != '-') return false;
  for (std::size_t i = 0; i < 12; ++i)
    if (!is_lower_hex(id[i])) return false;
  std::string_view name = id.substr(13);
  return model::is_plain_name(name) && name.front() != ' ' && name.back() != ' ' &&
         name.find("..") == std::string_view::npos;
}

Result<fs::path> write_new_file_in(const fs::path& folder, std::string_view name, std::string_view bytes) {
  fs::path hidden = folder / hidden_part_name();
  int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // errno is kept before close so that a write or fsync failure is reported with its own errno; a
  // close failure replaces it only when everything before it succeeded.
  int err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(hidden.c_str());
    return fail(os_error_text(err));
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path target = files::files_unique_name(folder, name);
    // Each attempt asks files_unique_name afresh, so a name taken by another save in the meantime
    // leads to the next free one; after 16 taken names the hidden file is removed and EEXIST is
    // reported.
    err = name_without_replacing(hidden, target);
    if (err == EEXIST) continue;  // another save took the name just now
    ::unlink(hidden.c_str());     // after a link the target keeps the bytes
    if (err) return fail(os_error_text(err));
    return target;
  }
  ::unlink(hidden.c_str());
  return fail(os_error_text(EEXIST));
}

Result<std::string> office_file_save(const std::string& file_id, const std::optional<std::string>& name) {
  if (!office_file_id_valid(file_id)) return fail("Офис: неверный номер файла");
  std::string path = "/api/files/";
  // Only spaces are escaped: "0123456789ab-my file.pdf" becomes
  // "/api/files/0123456789ab-my%20file.pdf".
  for (char c : file_id) path += c == ' ' ? std::string("%20") : std::string(1, c);

  std::string bytes;
  if (auto own = TRY(bridge::office_local_ready()))
    bytes = TRY(office_file_download(own->base_url + path, own->owner_key, kOfficeFileLimit));
  else
    bytes = TRY(signed_in_download(path));

  auto folder = files::downloads_folder();
  if (!folder) return fail("Не найден каталог «Загрузки»");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("Не удалось открыть «Загрузки»: " + os_error_text(ec.value()));

  std::string file_name;
  // A caller's name is sanitized and trimmed; when that leaves nothing or no name was given, the
  // sanitized name part of the id, from index 13, is used.
  if (name) file_name = std::string(model::trim_unicode(files::sanitize_file_name(*name)));
  if (file_name.empty()) file_name = files::sanitize_file_name(std::string_view(file_id).substr(13));
  auto saved = write_new_file_in(*folder, file_name, bytes);
  if (!saved) return fail("Не удалось сохранить: " + saved.error());
  return path_text(*saved);
}

}  // namespace novra::office
