/*
 * Builds the environment of a local agent's child process. `ProcessDescription::inheriting` copies
 * this process's environment into a name-sorted map, and `bridge_secrets_in_env` strips the
 * bridge's variables from it. `proxy_env_for_agent` points the child at a local proxy when one
 * answers, using a probe result cached for a minute in one mutex-guarded record shared by all
 * callers. `agent_claude_env` runs only after `validate_agent_api` has accepted the agent's API
 * fields; it reads the key file and sets the API variables. `plan` flattens the map into
 * "name=value" strings, and both NO_PROXY spellings always get the same merged list.
 */
#include "turns/agent_env.hpp"

#include <chrono>
#include <mutex>

#include "model/unicode.hpp"
#include "shell/helpers.hpp"
#include "shell/loopback_port.hpp"
#include "shell/whole_file.hpp"
#include "turns/text.hpp"

// The POSIX process environment, walked by `inheriting`.
extern char** environ;

namespace novra::turns {
namespace fs = std::filesystem;

namespace {

// A variable that is unset and one that is not valid UTF-8 both give nullopt, so callers treat
// invalid text as absent.
std::optional<std::string> own_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The upper-case value comes first, then the lower-case one, joined by a comma: "a" and "b" give
// "a,b". `merge_no_proxy` later drops duplicates.
std::string current_no_proxy() {
  std::string joined;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (auto v = own_env(name)) {
      if (!joined.empty()) joined += ",";
      joined += *v;
    }
  }
  return joined;
}

// The last probe's outcome, shared by every caller and guarded by `mu`. An empty `at` means no
// probe has run yet; only the test hook changes `port`.
struct ProxyProbe {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
  bool answered = false;
  int port = 1091;
};

ProxyProbe& probe() {
  static ProxyProbe p;
  return p;
}

bool is_ascii_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ascii_ident(char c) { return is_ascii_ident_start(c) || (c >= '0' && c <= '9'); }

// Only A–Z are folded, so "LocalHost" equals "localhost", while non-ASCII letters that differ in
// case stay different.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Entries with no '=' or with an empty name are skipped. `emplace` keeps the first value when a
// name repeats.
ProcessDescription ProcessDescription::inheriting(std::string program) {
  ProcessDescription d;
  d.program = std::move(program);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    d.env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return d;
}

// The map's ordering makes the entries come out sorted by name.
process::Invocation ProcessDescription::plan() const {
  process::Invocation s;
  s.program = program;
  s.args = args;
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  s.env = std::move(entries);
  s.cwd = cwd;
  return s;
}

// Values are decoded lossily so invalid UTF-8 can still be searched; the "BRIDGE_" prefix is
// matched case-sensitively.
void bridge_secrets_in_env(ProcessDescription& desc) {
  std::erase_if(desc.env, [](const auto& kv) {
    std::string value = lossy_utf8(kv.second);
    return kv.first.starts_with("BRIDGE_") || contains(value, "owner.key") || contains(value, "connections.key") ||
           contains(value, "relay.key");
  });
}

std::optional<std::string> api_url_host(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  if (auto p = rest.find_first_of("/?#"); p != std::string_view::npos) rest = rest.substr(0, p);
  if (auto p = rest.rfind('@'); p != std::string_view::npos) rest.remove_prefix(p + 1);
  if (auto p = rest.rfind(':'); p != std::string_view::npos) rest = rest.substr(0, p);
  std::string host = trim_text(rest);
  if (host.empty()) return std::nullopt;
  return host;
}

Result<std::optional<AgentApiSettings>> validate_agent_api(const Agent& agent) {
  std::string base = agent.apiBaseUrl ? trim_text(*agent.apiBaseUrl) : "";
  std::string key = agent.apiKeyFile ? trim_text(*agent.apiKeyFile) : "";
  if (base.empty() && key.empty()) return std::optional<AgentApiSettings>{};
  if (base.empty())
    return fail("У агента задан файл с ключом, но не задан адрес API — добавьте поле apiBaseUrl");
  if (key.empty())
    return fail("У агента задан адрес API (" + base +
                "), но не задан путь к файлу с ключом — добавьте поле apiKeyFile");
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return fail("Адрес API агента должен начинаться с http:// или https://, а задан «" + base + "»");
  if (!api_url_host(base)) return fail("В адресе API агента нет имени хоста: «" + base + "»");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::optional<AgentApiSettings>(AgentApiSettings{base, key});
}

std::string merge_no_proxy(std::string_view existing, const std::optional<std::string>& extra) {
  std::vector<std::string> list = {"localhost", "127.0.0.1", "::1"};
  auto add = [&](std::string_view candidate) {
    std::string c = trim_text(candidate);
    if (c.empty()) return;
    for (const auto& e : list)
      if (ascii_iequal(e, c)) return;
    list.push_back(std::move(c));
  };
  // The piece after the last comma, or the whole text when there is none, is added before the loop
  // stops.
  std::string_view rest = existing;
  while (true) {
    auto comma = rest.find(',');
    add(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (extra) add(*extra);
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : ",") + e;
  return out;
}

// "~" or "~/x" becomes the home folder; when `home_dir` fails the path stays literal.
Status agent_claude_env(const AgentApiSettings& api, ProcessDescription& desc, std::string_view model) {
  std::string path = api.keyFile;
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = home_dir()) path = path == "~" ? home->string() : (*home / path.substr(2)).string();
  }
  // The key file is the user's own file, read directly; a key file is small,
  // so one that is not (a device, a wrong path) is refused, not read on.
  auto bytes = read_file_bytes(path, 1u << 20);
  // The error text is chosen by errno: missing file, no access, or else the OS text. Reads are
  // capped at 1 MiB.
  if (!bytes) {
    int e = bytes.error();
    if (e == ENOENT)
      return fail("Файл с ключом не найден: " + path + " — проверьте поле apiKeyFile в описании агента");
    if (e == EACCES || e == EPERM) return fail("Нет доступа к файлу с ключом: " + path);
    return fail("Не удалось прочитать файл с ключом " + path + ": " + os_error_text(e));
  }
  if (!is_valid_utf8(*bytes))
    return fail("Не удалось прочитать файл с ключом " + path + ": stream did not contain valid UTF-8");
  // White space anywhere in the file is dropped: keys pasted with a line
  // break or a no-break space inside still work.
  std::string key;
  std::string_view text = *bytes;
  // Walks one code point at a time so a multi-byte space is dropped whole; every other character
  // is copied byte for byte.
  for (std::size_t i = 0; i < text.size();) {
    model::TextChar c = model::char_at(text, i);
    if (!model::is_unicode_space(c.code)) key.append(text.substr(i, c.length));
    i += c.length;
  }
  if (key.empty()) return fail("Файл с ключом пуст: " + path);
  // Rejects a "NAME=value" file: the first character is a letter or '_' and every byte before the
  // first '=' is an identifier character. "ANTHROPIC_AUTH_TOKEN=abc" is refused, while "ab-c="
  // passes because of the '-'.
  if (auto eq = key.find('='); eq != std::string::npos && eq > 0 && is_ascii_ident_start(key[0])) {
    bool name_like = true;
    for (std::size_t i = 0; i < eq; ++i)
      if (!is_ascii_ident(key[i])) name_like = false;
    if (name_like)
      return fail("В файле " + path +
                  " должен лежать только сам ключ, без имени переменной вида ANTHROPIC_AUTH_TOKEN=…");
  }
  // These writes override any inherited values.
  desc.env["ANTHROPIC_AUTH_TOKEN"] = key;
  desc.env["ANTHROPIC_BASE_URL"] = api.baseUrl;
  std::string m = trim_text(model);
  // A blank model leaves the three default-model variables as inherited.
  if (!m.empty()) {
    desc.env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = m;
    desc.env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = m;
    desc.env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = m;
  }
  // Adds the API host to the bypass list and replaces any list written earlier, such as the one
  // from `proxy_env_for_agent`.
  if (auto host = api_url_host(api.baseUrl)) {
    std::string list = merge_no_proxy(current_no_proxy(), host);
    desc.env["NO_PROXY"] = list;
    desc.env["no_proxy"] = list;
  }
  // Removes an inherited key so only the token from the key file is sent.
  desc.env.erase("ANTHROPIC_API_KEY");
  return {};
}

// When any of the four proxy variables is inherited, the child keeps them untouched and only the
// bypass list is rewritten.
void proxy_env_for_agent(ProcessDescription& desc) {
  bool inherited = false;
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
    if (own_env(name)) inherited = true;
  if (!inherited) {
    bool answered;
    {
      ProxyProbe& p = probe();
      std::lock_guard lock(p.mu);
      auto now = std::chrono::steady_clock::now();
      // Probes at most once per 60 seconds. The probe can take up to 200 ms while holding the
      // mutex, so concurrent callers wait for its answer instead of probing again.
      if (!p.at || now - *p.at >= std::chrono::seconds(60)) {
        p.answered = loopback_port_answers(static_cast<std::uint16_t>(p.port), std::chrono::milliseconds(200));
        // The timestamp is taken after the probe, so its duration does not shorten the next
        // interval.
        p.at = std::chrono::steady_clock::now();
      }
      answered = p.answered;
    }
    if (answered) {
      desc.env["HTTPS_PROXY"] = "http://127.0.0.1:1091";
      desc.env["HTTP_PROXY"] = "http://127.0.0.1:1091";
      desc.env["ALL_PROXY"] = "socks5h://127.0.0.1:1081";
    } else {
      for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
        desc.env.erase(name);
    }
  }
  // Built without an API host; `agent_claude_env` adds one when it runs later.
  std::string list = merge_no_proxy(current_no_proxy(), std::nullopt);
  desc.env["NO_PROXY"] = list;
  desc.env["no_proxy"] = list;
}

#ifdef NOVRA_TEST_HOOKS
namespace agent_env_testing {
// Clearing `at` forces the next call to probe the given port.
void reset_proxy_probe(int port) {
  std::lock_guard lock(probe().mu);
  probe().at.reset();
  probe().port = port;
}
}  // namespace agent_env_testing
#endif

}  // namespace novra::turns
