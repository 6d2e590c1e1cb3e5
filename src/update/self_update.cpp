/*
 * Checks update manifests, downloads a signed tar.gz package, verifies it while downloading,
 * unpacks it with path and link checks, and puts it in place of the install folder. check fetches
 * the manifest from the first endpoint that answers, and read_manifest turns it into an Offer when
 * its version is newer. download_and_install then, under one process-wide mutex, downloads into a
 * hidden .update folder while feeding a SignatureCheck. It unpacks into a .new folder, confirms
 * the marker's version and the program, and swaps the .new folder with the install folder in one
 * step. The old version ends up in .previous, and finish_started_update, run at a later start,
 * removes the three hidden folders under the same mutex.
 */
#include "update/self_update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/whole_file.hpp"
#include "update/minisign.hpp"

namespace novra::update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A manifest is a few hundred bytes; a megabyte is far beyond any real one
// and keeps a broken or hostile answer (50 MB of anything) out of memory.
constexpr std::size_t kManifestLimit = 1 << 20;
// No release comes near this; a larger announcement is refused up front.
constexpr std::uint64_t kPackageLimit = 4ull << 30;
// Progress pieces are gathered for this long, so that a fast download on
// loopback sends a few events a second instead of one per network read.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// Install steps of one process never overlap, nor do they meet the clean-up
// that a freshly started version runs.
std::mutex& folder_mutex() {
  static std::mutex m;
  return m;
}
// Install folders this process has already switched to a new version (under
// folder_mutex): the restart is all that remains for them.
std::set<fs::path>& switched() {
  static std::set<fs::path> s;
  return s;
}

// The system's text for the error, followed by its errno number in parentheses.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The architecture is chosen at compile time; it becomes part of the manifest's platform keys.
const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

struct SemVer {
  std::vector<std::uint64_t> core;  // major, minor, patch
  std::vector<std::string> pre;     // pre-release identifiers
};

// Accepts an optional leading v or V and drops build metadata after '+'. Example: "v1.2.3-rc.1+b5"
// gives core 1, 2, 3 and pre "rc", "1". The core must be exactly three dot-separated numbers. An
// empty or non-digit part, a trailing dash or an empty pre-release identifier rejects the string.
std::optional<SemVer> parse_semver(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::string_view pre;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  SemVer out;
  while (true) {
    const auto dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars also refuses a number beyond 64 bits, so an overflowing part rejects the version.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.core.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (out.core.size() != 3) return std::nullopt;
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    out.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return out;
}

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }


// The package's paths: relative, without "..", never through a link.
std::optional<std::string> clean_entry_path(std::string_view p) {
  // Empty and "." parts are dropped, so "./app//bin/" becomes "app/bin" and "./" becomes the empty
  // path of the top folder.
  if (p.empty() || p.front() == '/') return std::nullopt;
  std::string out;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A link's target may climb out of the link's own folder with leading ".."
// only, and never above the package's top; after that only names follow.
bool link_stays_inside(const std::string& link_path, std::string_view target) {
  // depth counts the folders above the link inside the package. Example: for the link "a/b/l" the
  // depth is 2, so "../../x" is accepted and "../../../x" refused. "x/../y" is refused because a
  // ".." follows a name.
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (char c : link_path) depth += c == '/';
  bool names = false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (names || --depth < 0) return false;
    } else {
      names = true;
    }
  }
  return true;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) app_log("update", "не удалось убрать " + p.string() + ": " + ec.message());
}

// Reads the gzip-compressed tar entry by entry, checks each path and link itself, then rewrites
// the entry's path to an absolute one under into before writing it. links and files record the
// paths seen so far, so each entry is checked against the earlier ones. No path may pass through a
// symbolic link, and a hard link may only point to a file or hard link already written. Both
// archive handles are freed on every return, and an archive that wrote no entry is refused.
Status unpack(const fs::path& package, const fs::path& into) {
  struct archive* in = archive_read_new();
  struct archive* out = archive_write_disk_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  // Our own checks below decide. Entries are written under the fresh,
  // empty folder by absolute path, so the library's own refusal of
  // absolute paths cannot be used; its refusal of ".." stays as a second line.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto close = [&] {
    archive_read_free(in);
    archive_write_free(out);
  };
  auto refuse = [&](std::string text) -> Status {
    close();
    return fail(std::move(text));
  };
  if (archive_read_open_filename(in, package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return refuse(std::string("пакет не открывается: ") + archive_error_string(in));
  std::set<std::string> links, files;
  // True when any prefix of p that ends just before a '/' is a recorded symlink, for example
  // "a/b/c" when "a/b" is a link.
  auto through_link = [&](const std::string& p) {
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      if (links.contains(p.substr(0, slash))) return true;
    return false;
  };
  struct archive_entry* e = nullptr;
  int entries = 0;
  while (true) {
    const int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings are let through; only codes below ARCHIVE_WARN stop the unpacking.
    if (r < ARCHIVE_WARN) return refuse(std::string("пакет не распаковывается: ") + archive_error_string(in));
    const char* raw = archive_entry_pathname(e);
    const std::string shown = raw ? raw : "";
    auto path = clean_entry_path(shown);
    if (!path || through_link(*path)) return refuse("в пакете есть путь за пределы папки установки: " + shown);
    if (path->empty()) continue;  // the top folder itself
    const mode_t type = archive_entry_filetype(e);
    if (const char* hard = archive_entry_hardlink(e)) {
      auto target = clean_entry_path(hard);
      if (!target || !files.contains(*target))
        return refuse("в пакете есть ссылка за пределы папки установки: " + shown + " -> " + hard);
      // The hard link's target is rewritten to its absolute place under into, in the same way as
      // the entry's own path.
      archive_entry_set_hardlink(e, (into / *target).c_str());
      files.insert(*path);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !link_stays_inside(*path, target))
        return refuse("в пакете есть ссылка за пределы папки установки: " + shown + " -> " + (target ? target : ""));
      links.insert(*path);
    } else if (type == AE_IFREG) {
      files.insert(*path);
    } else if (type != AE_IFDIR) {
      return refuse("в пакете есть файл недопустимого вида: " + shown);
    }
    // Refuses any entry other than a link that lands on a path already written as a link, so
    // nothing is written through it.
    if (links.contains(*path) && type != AE_IFLNK) return refuse("в пакете есть путь за пределы папки установки: " + shown);
    archive_entry_set_pathname(e, (into / *path).c_str());
    // Masking with 0777 removes the setuid, setgid and sticky bits.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out, e) < ARCHIVE_WARN)
      return refuse("пакет не распаковывается: " + shown + ": " + archive_error_string(out));
    const void* buf;
    size_t size;
    la_int64_t offset;
    int rr;
    // Each data block is written at the offset the reader reports for it.
    while ((rr = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
        return refuse("пакет не распаковывается: " + shown + ": " + archive_error_string(out));
    if (rr != ARCHIVE_EOF) return refuse(std::string("пакет не распаковывается: ") + archive_error_string(in));
    if (archive_write_finish_entry(out) < ARCHIVE_WARN)
      return refuse("пакет не распаковывается: " + shown + ": " + archive_error_string(out));
    ++entries;
  }
  close();
  if (entries == 0) return fail("пакет пуст");
  return {};
}

// What makes a folder an install of a given version: the marker naming that
// version, and the program itself as an executable file.
Status check_install(const fs::path& dir, const std::string& program, const std::string& version) {
  // Reads at most 256 bytes of the marker. Trailing whitespace, such as a final newline, is
  // trimmed before the comparison.
  auto marker = read_file_bytes(dir / kInstallMarker, 256, false);
  if (!marker) return fail("в пакете нет отметки версии (" + std::string(kInstallMarker) + ")");
  std::string v = *marker;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  if (v != version) return fail("в пакете версия " + v + ", а не " + version);
  struct stat st{};
  // lstat does not follow links, so a program that is a symbolic link fails the regular-file test.
  if (lstat((dir / program).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fail("в пакете нет программы " + program);
  return {};
}

std::optional<std::uint64_t> content_length(const http::Response& head) {
  auto v = head.header("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  // A header with anything but digits, or a value beyond 64 bits, counts as no length.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

// Reads the key and the signature's header, and matches the key ids, before the file is opened, so
// a signature that fails there downloads nothing. Every chunk is written fully to the file and fed
// to the check. The result is the signature check's verdict, reached only after the file is
// complete and synced.
Status download_package(const Settings& settings, const Offer& offer, const fs::path& file, const Progress& progress) {
  auto key = read_minisign_key(settings.pubkey);
  if (!key) return fail(key.error());
  auto check = TRY(SignatureCheck::start(*key, offer.signature));

  // O_NOFOLLOW refuses a symbolic link at the package's path, and O_TRUNC discards any earlier
  // content. Mode 0600 gives access to the owner only.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("не удалось сохранить пакет: " + os_error(errno));
  // Closes the descriptor on every return from this point on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::optional<std::uint64_t> total;
  std::uint64_t received = 0, pending = 0;
  auto last = std::chrono::steady_clock::now();
  std::string error;
  http::Client client({.connect_timeout = std::chrono::seconds(10), .read_timeout = std::chrono::seconds(60)});
  http::Request req;
  req.url = offer.url;
  // The length announced must be the length of the file, not of a
  // compressed transfer of it: progress and the check below rely on it.
  req.headers = {{"Accept-Encoding", "identity"}, {"Accept", "application/octet-stream"}};
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) {
    if (head.status < 200 || head.status > 299) {
      error = "сервер обновлений ответил HTTP " + std::to_string(head.status);
      return false;
    }
    total = content_length(head);
    if (total && *total > kPackageLimit) {
      error = "пакет слишком большой (" + std::to_string(*total) + " " +
              std::string(model::count_word(*total, "байт", "байта", "байт")) + ")";
      return false;
    }
    // A length of zero is treated as unknown, so the data limit falls back to kPackageLimit.
    if (total == 0u) total.reset();
    if (progress.started) progress.started(total);
    return true;
  };
  handler.on_data = [&](std::string_view chunk) {
    received += chunk.size();
    // Without a known length the limit is kPackageLimit, which is 4 GiB. With one, any byte past
    // the announced length fails the download.
    if (received > (total ? *total : kPackageLimit)) {
      error = "сервер прислал больше, чем объявил";
      return false;
    }
    for (std::string_view rest = chunk; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // A write interrupted by a signal is retried. A zero or negative result ends the download
      // with errno's text.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = "не удалось сохранить пакет: " + os_error(errno);
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    check.update(chunk);
    pending += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    // Progress is reported in gathered amounts, at most once per kProgressEvery. Whatever remains
    // is sent after the transfer ends.
    if (now - last >= kProgressEvery) {
      if (progress.chunk) progress.chunk(pending);
      pending = 0;
      last = now;
    }
    return true;
  };
  auto outcome = client.stream(req, handler);
  // A handler's own error is reported in preference to the stream's outcome.
  if (!error.empty()) return fail(error);
  if (!outcome) return fail("загрузка пакета прервалась: " + outcome.error().message);
  // With a known length, a short transfer is refused even when the stream ended without an error.
  if (total && received != *total)
    return fail("пакет скачан не полностью: " + std::to_string(received) + " из " + std::to_string(*total) + " " +
                std::string(model::count_word(*total, "байта", "байт", "байт")));
  if (pending && progress.chunk) progress.chunk(pending);
  // The file is synced to disk before the signature verdict is given.
  if (::fsync(fd) != 0) return fail("не удалось сохранить пакет: " + os_error(errno));
  if (progress.finished) progress.finished();
  return check.finish();
}

// The more specific key, with the package kind, comes first. On x86_64 that is "linux-x86_64-"
// followed by kPackageKind, then "linux-x86_64".
std::vector<std::string> target_keys() {
  const std::string os_arch = std::string("linux-") + arch_name();
  return {os_arch + "-" + std::string(kPackageKind), os_arch};
}

// Gives -1, 0 or 1, or nullopt when either side is not a valid version. Cores compare numerically.
// Pre-release identifiers compare in order: two numbers by length then digits (so "9" comes before
// "10"), a number below a word, two words byte-wise. A shorter list that is a prefix of the other
// ranks lower, so 1.0.0-rc < 1.0.0-rc.1 < 1.0.0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  // A release ranks above its pre-releases.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : x->pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const std::string &p = x->pre[i], &q = y->pre[i];
    if (p == q) continue;
    const bool pn = numeric(p), qn = numeric(q);
    if (pn && qn) return p.size() != q.size() ? (p.size() < q.size() ? -1 : 1) : (p < q ? -1 : 1);
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  return x->pre.size() == y->pre.size() ? 0 : x->pre.size() < y->pre.size() ? -1 : 1;
}

// Returns an empty optional when the version is not newer than current_version, and an Offer when
// it is. It fails when the body or its version cannot be read, or when no entry with both url and
// signature is found.
Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view current_version) {
  const json m = model::parse_json_or_discarded(body);
  if (m.is_discarded() || !m.is_object()) return fail("манифест обновления не читается");
  const std::string version = model::text_member(m, "version");
  auto order = compare_versions(version, current_version);
  if (!order) return fail("в манифесте обновления нет понятной версии");
  if (*order <= 0) return std::optional<Offer>();
  Offer offer;
  // version cannot be empty here, because an empty one already failed compare_versions. A leading
  // v or V is dropped.
  offer.version = version.front() == 'v' || version.front() == 'V' ? version.substr(1) : version;
  offer.notes = model::text_member(m, "notes");
  offer.date = model::text_member(m, "pub_date");
  offer.current_version = std::string(current_version);
  offer.manifest_json = std::string(body);
  auto pick = [&](const json& entry) {
    if (!entry.is_object()) return false;
    std::string url = model::text_member(entry, "url"), sig = model::text_member(entry, "signature");
    if (url.empty() || sig.empty()) return false;
    offer.url = std::move(url);
    offer.signature = std::move(sig);
    return true;
  };
  bool found = false;
  // A platforms object is searched in target_keys order. Without a usable entry, the manifest's
  // own top-level url and signature are tried.
  if (auto p = m.find("platforms"); p != m.end() && p->is_object())
    for (const std::string& key : target_keys())
      if (auto it = p->find(key); it != p->end() && pick(*it)) {
        found = true;
        break;
      }
  if (!found && !pick(m)) return fail("в манифесте нет пакета для этой системы (" + target_keys().front() + ")");
  // Only https package URLs are accepted.
  if (!offer.url.starts_with("https://")) return fail("адрес пакета обновления не защищён: " + offer.url);
  return std::optional<Offer>(std::move(offer));
}

// Endpoints are tried in order. A transport failure or a non-2xx status moves on to the next one,
// keeping its error for the final message. With no endpoints at all, the initial text is reported.
Result<std::optional<Offer>> check(const Settings& settings) {
  http::Client client({.connect_timeout = std::chrono::seconds(8), .read_timeout = std::chrono::seconds(30)});
  std::string last_error = "не задан ни один адрес";
  for (const std::string& url : settings.endpoints) {
    http::Request req;
    req.url = url;
    req.timeout = std::chrono::seconds(60);
    req.headers = {{"Accept", "application/json"}};
    std::string body;
    bool too_big = false;
    http::StreamHandler handler;
    handler.on_head = [](const http::Response&) { return true; };
    handler.on_data = [&](std::string_view chunk) {
      // The body is capped at kManifestLimit by stopping the stream as soon as the next chunk
      // would pass the cap.
      if (body.size() + chunk.size() > kManifestLimit) {
        too_big = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto outcome = client.stream(req, handler);
    if (!outcome) {
      last_error = outcome.error().message;
      app_log("update", "манифест " + url + " недоступен: " + last_error);
      continue;
    }
    if (outcome->status < 200 || outcome->status > 299) {
      last_error = "HTTP " + std::to_string(outcome->status);
      app_log("update", "манифест " + url + ": " + last_error);
      continue;
    }
    // The first address that answers decides, even with a bad manifest.
    if (too_big) return fail("манифест обновления слишком большой");
    return read_manifest(body, settings.current_version);
  }
  return fail("сервер обновлений недоступен: " + last_error);
}

// All three are hidden siblings of the install folder: /opt/novra gives /opt/.novra.update,
// /opt/.novra.new and /opt/.novra.previous.
fs::path download_dir(const fs::path& d) { return d.parent_path() / ("." + d.filename().string() + ".update"); }
fs::path unpack_dir(const fs::path& d) { return d.parent_path() / ("." + d.filename().string() + ".new"); }
fs::path previous_dir(const fs::path& d) { return d.parent_path() / ("." + d.filename().string() + ".previous"); }

Status download_and_install(const Settings& settings, const Offer& offer, const Progress& progress,
                            const StepHook& step) {
  // Held for the whole install, so two installs in one process never overlap and never meet
  // finish_started_update.
  std::lock_guard lock(folder_mutex());
  const fs::path& dir = settings.install_dir;
  // A folder already switched in this process returns success without doing anything.
  if (switched().contains(dir)) return {};
  auto stop = [&](std::string_view name) {
    if (step) step(name);
  };
  if (dir.empty() || !fs::is_regular_file(dir / kInstallMarker)) {
    // The folder (a build folder, as a rule) goes to the log, not to the window.
    app_log("update", "нет отметки установки в " + dir.string());
    return fail("эта копия приложения установлена не из пакета (собрана из исходников), обновить её отсюда нельзя");
  }
  const fs::path parent = dir.parent_path();
  // The hidden folders are created in the parent folder, so it must be writable and searchable.
  if (::access(parent.c_str(), W_OK | X_OK) != 0)
    return fail("папка установки недоступна для записи: " + parent.string() + ": " + os_error(errno));

  stop("download");
  const fs::path staging = download_dir(dir);
  // A staging folder left from an earlier attempt is removed first.
  remove_tree(staging);
  if (::mkdir(staging.c_str(), 0700) != 0)
    return fail("папка установки недоступна для записи: " + parent.string() + ": " + os_error(errno));
  const fs::path package = staging / "package.tar.gz";
  auto cleanup = [&] { remove_tree(staging); };
  if (auto st = download_package(settings, offer, package, progress); !st) {
    cleanup();
    return st;
  }

  stop("unpack");
  const fs::path fresh = unpack_dir(dir);
  remove_tree(fresh);
  if (::mkdir(fresh.c_str(), 0755) != 0) {
    cleanup();
    return fail("папка установки недоступна для записи: " + parent.string() + ": " + os_error(errno));
  }
  auto refuse = [&](std::string text) -> Status {
    remove_tree(fresh);
    cleanup();
    return fail(std::move(text));
  };
  if (auto st = unpack(package, fresh); !st) return refuse(st.error());
  // The downloaded package is removed once unpacking has succeeded, so the later refusals only
  // have the unpacked folder left to remove.
  cleanup();

  stop("check");
  if (auto st = check_install(fresh, settings.program, offer.version); !st) return refuse(st.error());

  stop("switch");
  // One step: the install folder's name holds the old version or the new
  // one, never a mix nor nothing.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    return refuse(err == EINVAL || err == ENOSYS
                      ? "файловая система папки установки не позволяет заменить её одним шагом: " + os_error(err)
                      : "не удалось заменить папку установки: " + os_error(err));
  }
  // Recorded before the old version is moved away, so a later call in this process returns at
  // once.
  switched().insert(dir);
  stop("switched");
  // The old version stays until the new one has started.
  remove_tree(previous_dir(dir));
  std::error_code ec;
  // A failed move to .previous is ignored. The new version is already in place, and
  // finish_started_update removes the leftover .new folder at a later start.
  fs::rename(fresh, previous_dir(dir), ec);
  app_log("update", "установлена версия " + offer.version + " (была " + settings.current_version + ")");
  return {};
}

namespace {
struct RunningProgram {
  fs::path dir;
  std::string name;
};
const RunningProgram& running() {
  // Resolved once per process. If /proc/self/exe cannot be read, both the folder and the name are
  // empty.
  static const RunningProgram r = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? RunningProgram{} : RunningProgram{exe.parent_path(), exe.filename().string()};
  }();
  return r;
}
}  // namespace

const fs::path& running_install_dir() { return running().dir; }
const std::string& running_program() { return running().name; }

void finish_started_update(const fs::path& install_dir) {
  // Does nothing unless the folder carries the install marker, so a build folder is left alone.
  if (install_dir.empty() || !fs::is_regular_file(install_dir / kInstallMarker)) return;
  std::lock_guard lock(folder_mutex());
  for (const fs::path& p : {download_dir(install_dir), unpack_dir(install_dir), previous_dir(install_dir)}) {
    std::error_code ec;
    // symlink_status does not follow links, so only real directories are removed, never links with
    // those names.
    if (fs::symlink_status(p, ec).type() == fs::file_type::directory) remove_tree(p);
  }
}

}  // namespace novra::update
