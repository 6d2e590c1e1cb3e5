/*
 * Checks host and user text before it becomes an ssh destination, quotes values for remote shells,
 * and builds the host-key options for ssh calls. ssh_known_hosts_args ties these together: it
 * picks the application's and the user's known-hosts files, asks `ssh -G` which names the host's
 * key is stored under (falling back to known_host_names), and checks those names with `ssh-keygen
 * -F` to choose strict checking or accept-new. Both answers are cached process-wide behind two
 * mutexes, so a host whose key was found runs no further processes.
 */
#include "agents/ssh_hosts.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/process.hpp"

namespace novra {
namespace {

// Accepts only ASCII letters, digits, '-', '.' and '_', so spaces and shell metacharacters are
// refused in hosts, users and zones.
bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

// Empty text passes; callers check emptiness themselves.
bool all_safe(std::string_view s) {
  for (char c : s)
    if (!safe_char(c)) return false;
  return true;
}

bool is_hex_or_colon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

// Remembered for the life of the process: a host's lookup names, and the
// names already found in a known-hosts file.
struct KnownHostCaches {
  // names_mu guards lookup_names, keyed "host|port"; known_mu guards known.
  std::mutex names_mu;
  std::map<std::string, std::vector<std::string>> lookup_names;
  std::mutex known_mu;
  // Only names that ssh-keygen found are kept; a name not found is checked again on the next call.
  std::set<std::string> known;
};

KnownHostCaches& caches() {
  static KnownHostCaches c;
  return c;
}

// An optional leading '+' is dropped because from_chars rejects it; the digits must fill the whole
// text and fit 0–65535. "+2222" gives 2222; "70000", "22x", "+" and "" give nullopt.
std::optional<uint16_t> parse_port(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return port;
}

// The host follows "--" so ssh -G can't read it as an option; the run is limited to 10 seconds.
std::vector<std::string> lookup_names_from_config(std::string_view host,
                                                  std::optional<uint16_t> port) {
  process::Invocation plan{.program = "ssh"};
  plan.args.push_back("-G");
  if (port) {
    plan.args.push_back("-p");
    plan.args.push_back(std::to_string(*port));
  }
  plan.args.push_back("--");
  plan.args.emplace_back(host);
  plan.capture_stderr = false;
  auto run = process::run(plan, std::chrono::seconds(10));
  uint16_t given_port = port.value_or(22);
  // When ssh -G fails or times out, the names come from the host and port as given.
  if (!run || run->exit_code != 0) return known_host_names(host, given_port);

  std::optional<std::string> hostname, alias;
  std::optional<uint16_t> read_port;
  bool port_seen = false;
  // ssh -G prints "key value" lines; only hostname, hostkeyalias and port are read, the last of
  // each winning.
  for (auto line : model::split_lines(run->out)) {
    size_t ws = line.find_first_of(" \t");
    if (ws == std::string_view::npos) continue;
    auto key = model::trim_unicode(line.substr(0, ws));
    auto value = model::trim_unicode(line.substr(ws + 1));
    if (value.empty()) continue;
    if (key == "hostname") hostname = std::string(value);
    else if (key == "hostkeyalias") alias = std::string(value);
    else if (key == "port") {
      port_seen = true;
      read_port = parse_port(value);
    }
  }
  (void)port_seen;
  // ssh stores and looks up the key under HostKeyAlias when one is set, so it is the only name.
  if (alias) return {*alias};
  // Hostname "box" with port 2222 gives "[box]:2222" then "box"; an unreadable port falls back to
  // 22.
  if (hostname) return known_host_names(*hostname, read_port.value_or(22));
  return known_host_names(host, given_port);
}

// ssh-keygen -F exits 0 only when the name is in the file; its output is discarded.
bool keygen_finds(const std::string& name, const std::filesystem::path& file) {
  process::Invocation plan{.program = "ssh-keygen", .args = {"-F", name, "-f", file.string()}};
  plan.capture_stdout = false;
  plan.capture_stderr = false;
  auto run = process::run(plan, std::chrono::seconds(10));
  return run && run->exit_code == 0;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string shell_word(std::string_view text) {
  // Bytes of 0x80 and above count as plain so UTF-8 letters stay unquoted; empty text is not plain
  // and becomes ''.
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || std::string_view("/._~-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  // "~/my dir" becomes ~/'my dir', keeping the tilde where the shell expands it.
  if (text.starts_with("~/")) return "~/" + shell_quote(text.substr(2));
  return shell_quote(text);
}

bool is_ipv6_host_literal(std::string_view text) {
  // "fe80::1%en0" splits into address "fe80::1" and zone "en0"; the address needs a colon and only
  // hex digits and colons, with no length or group check.
  auto pct = text.find('%');
  auto addr = text.substr(0, pct);
  if (addr.empty() || addr.find(':') == std::string_view::npos) return false;
  for (char c : addr)
    if (!is_hex_or_colon(c)) return false;
  if (pct != std::string_view::npos) {
    auto zone = text.substr(pct + 1);
    if (zone.empty() || !all_safe(zone)) return false;
  }
  return true;
}

Result<std::string> validate_agent_host(std::string_view host_text,
                                        const std::optional<std::string>& user_arg) {
  std::string_view raw_host = host_text;
  std::optional<std::string_view> raw_user;
  // Split at the first '@'; the separate user argument counts only when the host text has none.
  if (auto at = host_text.find('@'); at != std::string_view::npos) {
    raw_user = host_text.substr(0, at);
    raw_host = host_text.substr(at + 1);
  } else if (user_arg) {
    raw_user = *user_arg;
  }

  auto host = model::trim_unicode(raw_host);
  if (host.empty()) return fail("Адрес машины агента пуст");
  if (host.size() > 255) return fail("Адрес машины агента слишком длинный");
  if (host[0] == '-')
    return fail("Адрес машины агента не может начинаться с дефиса: " + std::string(raw_host) +
                " — так выглядит опция ssh, а не узел");
  bool ok;
  // "[::1]" is checked inside its brackets and returned with them; an unbracketed host with a
  // colon must be an IPv6 literal.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    ok = is_ipv6_host_literal(host.substr(1, host.size() - 2));
  else if (host.find(':') != std::string_view::npos)
    ok = is_ipv6_host_literal(host);
  else
    ok = all_safe(host);
  if (!ok) return fail("Недопустимый адрес машины агента: " + std::string(raw_host));

  if (!raw_user) return std::string(host);
  auto user = model::trim_unicode(*raw_user);
  if (user.empty()) return fail("Имя пользователя на машине агента пусто");
  if (user.size() > 64) return fail("Имя пользователя на машине агента слишком длинное");
  if (user[0] == '-')
    return fail("Имя пользователя не может начинаться с дефиса: " + std::string(*raw_user) +
                " — так выглядит опция ssh");
  if (!all_safe(user))
    return fail("Недопустимое имя пользователя на машине агента: " + std::string(*raw_user));
  return std::string(user) + "@" + std::string(host);
}

std::string ssh_host_part(std::string_view host) {
  auto at = host.rfind('@');
  return std::string(at == std::string_view::npos ? host : host.substr(at + 1));
}

std::optional<std::filesystem::path> app_known_hosts_path() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  auto dir = *data / "ssh";
  std::error_code ec;
  // Only the folder is created; failure gives nullopt, and the file itself is left for ssh to
  // write.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return dir / "known_hosts";
}

std::optional<std::filesystem::path> user_known_hosts_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto file = *home / ".ssh" / "known_hosts";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  return file;
}

std::vector<std::string> known_host_names(std::string_view host, uint16_t port) {
  // Port 22 gives just "host"; port 2222 gives "[host]:2222" and "host".
  if (port == 22) return {std::string(host)};
  return {"[" + std::string(host) + "]:" + std::to_string(port), std::string(host)};
}

void ssh_known_hosts_args(std::vector<std::string>& args, std::string_view host,
                          std::optional<uint16_t> port) {
  std::vector<std::filesystem::path> files;
  if (auto p = app_known_hosts_path()) files.push_back(*p);
  if (auto p = user_known_hosts_path()) files.push_back(*p);
  // With no file to name, ssh keeps its default known-hosts files and only accept-new is added.
  if (files.empty()) {
    args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new"});
    return;
  }
  std::string option = "UserKnownHostsFile=";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) option += ' ';
    // Paths are space-separated and each is double-quoted so a path with spaces stays one entry.
    option += "\"" + files[i].string() + "\"";
  }
  args.insert(args.end(), {"-o", option});

  auto& c = caches();
  // A missing port is keyed 0, so "h|0" and "h|22" are cached apart.
  std::string key = std::string(host) + "|" + std::to_string(port.value_or(0));
  std::vector<std::string> names;
  {
    std::lock_guard lock(c.names_mu);
    if (auto it = c.lookup_names.find(key); it != c.lookup_names.end()) names = it->second;
  }
  if (names.empty()) {
    // ssh -G runs without the lock; two threads may both run it, and the later write wins.
    names = lookup_names_from_config(host, port);
    std::lock_guard lock(c.names_mu);
    c.lookup_names[key] = names;
  }

  bool known = false;
  {
    std::lock_guard lock(c.known_mu);
    for (const auto& n : names)
      if (c.known.contains(n)) known = true;
  }
  if (!known) {
    // Files are searched in order, the application's first, and the first hit stops the search.
    for (const auto& file : files) {
      std::error_code ec;
      if (!std::filesystem::exists(file, ec)) continue;
      for (const auto& n : names) {
        if (keygen_finds(n, file)) {
          std::lock_guard lock(c.known_mu);
          c.known.insert(n);
          known = true;
          break;
        }
      }
      if (known) break;
    }
  }
  // "yes" refuses any key not on file; "accept-new" records a new host's key but still refuses a
  // changed one.
  args.insert(args.end(),
              {"-o", known ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=accept-new"});
}

}  // namespace novra
