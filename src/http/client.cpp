/*
 * Implements the HTTP client on libcurl's easy interface. run calls exchange once per hop and
 * follows redirects itself. exchange configures a handle, performs one request and turns any
 * failure into a TransportError with a Russian message. Four callbacks share a per-exchange
 * Transfer record for headers, body, request-body reading and progress. A StreamHandler, when
 * given, receives the head and then body chunks as they arrive instead of a buffered body. Under
 * NOVRA_TEST_HOOKS, a mutex-guarded table can remap hosts to local ports, refuse names, add a CA
 * file or allow loopback only.
 */
#include "http/client.hpp"

#include <charconv>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace novra::http {
namespace {

using Clock = std::chrono::steady_clock;

// ASCII case-insensitive equality, used for header names.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Lowercases bytes one by one; non-ASCII bytes are left as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// curl_global_init must precede other libcurl use; call_once makes the first exchange run it once
// for the whole process.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host;
  long port = 0;
};

std::optional<UrlParts> split_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parts.scheme = lower(part);
    curl_free(part);
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    parts.host = lower(part);
    curl_free(part);
  }
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts.port = std::strtol(part, nullptr, 10);
    curl_free(part);
  }
  return parts;
}

#ifdef NOVRA_TEST_HOOKS
// Test-only seam state shared by all threads; every access holds mu.
struct Hooks {
  std::mutex mu;
  std::map<std::string, int> mapped;  // "host:port" -> local port
  std::set<std::string> unresolvable;
  std::string ca;
  bool loopback_only = false;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
#endif

// Any name starting with "127." counts, as do "localhost" and both written forms of ::1.
bool is_loopback_name(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1" ||
         host.rfind("127.", 0) == 0;
}

// What the test seams decide for one URL: nothing, a mapping, or a refusal
// to resolve.
struct HookDecision {
  bool unresolvable = false;
  std::string connect_to;  // for CURLOPT_CONNECT_TO
  std::string ca;
};

HookDecision hook_decision(const std::string& url) {
  HookDecision d;
#ifdef NOVRA_TEST_HOOKS
  auto parts = split_url(url);
  std::lock_guard lock(hooks().mu);
  d.ca = hooks().ca;
  if (!parts) return d;
  if (hooks().unresolvable.count(parts->host)) {
    d.unresolvable = true;
    return d;
  }
  auto key = parts->host + ":" + std::to_string(parts->port);
  if (auto it = hooks().mapped.find(key); it != hooks().mapped.end()) {
    d.connect_to = key + ":127.0.0.1:" + std::to_string(it->second);
  } else if (hooks().loopback_only && !is_loopback_name(parts->host)) {
    d.unresolvable = true;
  }
#else
  (void)url;
#endif
  return d;
}

// ---- failures told in words ----
//
// Every text the client gives ends up inside a Russian sentence for the user
// ("Не удалось соединиться с мостом: {}") or in the log, so the common
// failures are told here, in one place, as a Russian cause; only rare ones
// keep the library's own words behind a Russian lead. Texts that other code
// recognises: a failure before a connection was made always begins "не
// удалось подключиться", a time-out always says "время ожидания", and a
// broken connection "соединение разорвано".

// "host:port" of a URL (the address itself never reaches a text: its path
// may carry a secret), or "сервер" when it does not parse.
std::string peer_of(std::string_view url) {
  // Parsed http and https URLs always get a port from the default-port flag, so the usual result
  // is "host:port".
  auto parts = split_url(url);
  if (!parts || parts->host.empty()) return "сервер";
  return parts->port ? parts->host + ":" + std::to_string(parts->port) : parts->host;
}

std::string host_of(std::string_view url) {
  auto parts = split_url(url);
  return parts && !parts->host.empty() ? parts->host : "сервер";
}

// Rounds to tenths and writes them with a decimal comma. Examples: 1500 ms gives tenths 15 and
// "1,5"; 2000 gives "2"; 1449 gives 14 and "1,4".
std::string seconds_text(long ms) {
  long tenths = (ms + 50) / 100;
  std::string whole = std::to_string(tenths / 10);
  return tenths % 10 ? whole + "," + std::to_string(tenths % 10) : whole;
}

// The operating system's reason for a failed connection, in Russian where
// it is a common one.
std::string os_cause(long os_errno) {
  // Unlisted errno values keep their raw number after a generic lead.
  switch (os_errno) {
    case ECONNREFUSED: return "в подключении отказано";
    case ETIMEDOUT: return "время ожидания истекло";
    case EHOSTUNREACH: return "узел недоступен";
    case ENETUNREACH: return "сеть недоступна";
    case ECONNRESET: return "соединение разорвано другой стороной";
    case ECONNABORTED: return "соединение прервано";
    case EPIPE: return "соединение разорвано: другая сторона его закрыла";
    case EADDRNOTAVAIL: return "адрес недоступен на этом компьютере";
    case ENETDOWN: return "сеть отключена";
    case EHOSTDOWN: return "узел выключен";
    default: return "системная ошибка " + std::to_string(os_errno);
  }
}

// Every variant names only the host, never the path, after the same lead.
std::string tls_cause(CURLcode rc, std::string_view url) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return "не удалось установить защищённое соединение с " + host_of(url) +
             ": сертификат сервера не прошёл проверку";
    case CURLE_SSL_CACERT_BADFILE:
      return "не удалось установить защищённое соединение с " + host_of(url) +
             ": не прочитан список доверенных сертификатов";
    default:
      return "не удалось установить защищённое соединение с " + host_of(url);
  }
}

// The TLS codes that exchange routes to tls_cause; any other code falls to its generic branch.
bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// Only these statuses count as redirects; 300 and 304 are returned as ordinary answers.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Maps errno to the coarse IoKind carried in TransportError; 0 means no OS error was recorded.
IoKind io_kind_of(long os_errno) {
  switch (os_errno) {
    case 0: return IoKind::None;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EAGAIN: return IoKind::WouldBlock;
    case ECONNREFUSED: return IoKind::Refused;
    default: return IoKind::Other;
  }
}

// Per-exchange state, reached by every callback through its user pointer; it lives on exchange's
// stack for one perform call.
struct Transfer {
  const StreamHandler* handler = nullptr;
  const ClientOptions* options = nullptr;
  std::function<bool()> cancelled;
  Response response;
  bool follow_candidate = false;  // a 3xx that may be followed: keep its body aside
  // Set once on_head has been called; from then on body bytes go to on_data instead of
  // response.body.
  bool head_sent = false;
  bool stopped = false;
  bool read_timed_out = false;
  bool was_cancelled = false;
  curl_off_t seen_down = 0, seen_up = 0;
  Clock::time_point last_bytes = Clock::now();
  BodySource::Reader reader;
  // Bytes of the announced request-body size not yet handed to libcurl.
  std::uint64_t body_left = 0;
  std::optional<std::string> body_error;
};

// Called once per header line. A status line resets the header list, so only the last head's
// headers remain. Its status comes from the three characters after the first space: "HTTP/1.1 404
// Not Found" gives 404. The blank line ends a head: 1xx heads are ignored, and a followable
// redirect is held back from the handler. Otherwise on_head runs once, and its false return stops
// the transfer by returning 0.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->last_bytes = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    int status = t->response.status;
    if (status >= 100 && status < 200) return len;
    t->follow_candidate = t->options->follow_redirects && is_redirect_status(status) &&
                          t->response.header("location").has_value();
    if (t->handler && !t->follow_candidate) {
      t->head_sent = true;
      if (t->handler->on_head && !t->handler->on_head(t->response)) {
        t->stopped = true;
        return 0;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// Once the handler has the head, each chunk goes straight to on_data, and a false return aborts.
// Otherwise the bytes accumulate in response.body: when there is no handler, or when a redirect is
// held back, which run hands over if it is not followed.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_bytes = Clock::now();
  if (t->handler && t->head_sent) {
    if (t->handler->on_data && !t->handler->on_data(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
}

// Feeds the request body from the reader, never asking for more than body_left; returning 0 once
// body_left is 0 ends the upload. Example: size 10 with a 16384-byte buffer gives capacity 10. The
// reader returns 10, body_left drops to 0, and the next call returns 0.
size_t on_read(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t capacity = size * n;
  if (t->body_left < capacity) capacity = static_cast<std::size_t>(t->body_left);
  if (capacity == 0) return 0;
  auto got = t->reader(out, capacity);
  if (!got) {
    t->body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > capacity) {
    // The source ended early (or overran): the announced length would lie.
    t->body_error = "тело запроса короче объявленного";
    return CURL_READFUNC_ABORT;
  }
  t->body_left -= *got;
  return *got;
}

// libcurl calls this periodically. A change in either byte count refreshes last_bytes, so
// read_timeout measures silence, not total time. Returning 1 aborts the transfer, and the flags
// tell exchange whether cancellation or the read limit caused it. A read_timeout of 0 disables
// that check.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->last_bytes = now;
  }
  if (t->cancelled && t->cancelled()) {
    t->was_cancelled = true;
    return 1;
  }
  auto limit = t->options->read_timeout;
  if (limit.count() > 0 && now - t->last_bytes > limit) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// With reuse, the thread-local handle is reset to default options but keeps its connection cache,
// so later requests on the same thread can reuse connections. Otherwise a fresh handle lives in
// `owned` until exchange returns.
CURL* handle_for(const ClientOptions& options, Easy& owned) {
  if (options.reuse_connections) {
    thread_local Easy kept;
    if (!kept) kept.reset(curl_easy_init());
    else curl_easy_reset(kept.get());
    return kept.get();
  }
  owned.reset(curl_easy_init());
  return owned.get();
}

// One exchange (no redirects followed here).
Outcome exchange(const ClientOptions& options, const Request& request, const StreamHandler* handler) {
  global_init();
  HookDecision hook = hook_decision(request.url);
  // An unresolvable test host fails with the same class and text as a real DNS failure, before any
  // handle is made.
  if (hook.unresolvable) {
    TransportError e;
    e.cls = ErrorClass::Resolve;
    e.message = "не удалось подключиться к " + host_of(request.url) + ": имя не найдено (DNS)";
    e.detail = "имя не найдено";
    e.url = request.url;
    return std::unexpected(e);
  }

  Easy owned;
  CURL* c = handle_for(options, owned);
  if (!c)
    return std::unexpected(
        TransportError{ErrorClass::Other, IoKind::None, "HTTP-клиент не запустился (curl init failed)", "", request.url});

  Transfer t;
  t.handler = handler;
  t.options = &options;
  t.cancelled = request.cancelled;
  t.response.url = request.url;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters when many threads make
  // requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy string turns off proxy use, including proxies named in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // Redirects are followed by run, hop by hop, so headers and bodies can be adjusted between hops.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "novra-raveve");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // The connect limit always applies; the overall limit applies only when the request sets a
  // positive timeout.
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!options.reuse_connections) {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  // gzip is offered only when the caller set neither Accept-Encoding nor Range.
  if (!has_header(request.headers, "accept-encoding") && !has_header(request.headers, "range"))
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");

  Slist connect_to;
  if (!hook.connect_to.empty()) {
    connect_to.reset(curl_slist_append(nullptr, hook.connect_to.c_str()));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  }
  if (!hook.ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, hook.ca.c_str());

  Slist headers;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // An empty value is sent as "Name;", libcurl's form for a header with an empty value; "Name:"
    // would remove the header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // An empty "Expect:" stops libcurl from adding Expect: 100-continue to requests with a body.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const std::string& method = request.method;
  // A streamed body is sent as POST data through on_read with its declared size. Another method
  // replaces the verb via CUSTOMREQUEST while keeping POST's body handling. A failure to open the
  // source ends the exchange before anything is sent.
  if (request.body_source) {
    auto reader = request.body_source->open();
    if (!reader) return std::unexpected(TransportError{ErrorClass::Other, IoKind::None, reader.error(),
                                                       reader.error(), request.url});
    t.reader = std::move(*reader);
    t.body_left = request.body_source->size;
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
  } else if (method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      // POSTFIELDS points into request.body, which stays alive through curl_easy_perform.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      // These methods carry content: without "Content-Length: 0" a server
      // may wait for a body until the connection closes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // The handle may be kept for reuse: leave no pointer to this frame in it.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  // A stop asked for by the handler counts as success: the abort it causes is reported as
  // CURLE_WRITE_ERROR or ABORTED_BY_CALLBACK, and the response so far is returned.
  if (rc == CURLE_OK || (t.stopped && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK))) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl's response code replaces the status parsed from the header only when it is positive.
    if (status > 0) t.response.status = static_cast<int>(status);
    if (handler && !t.head_sent && !t.follow_candidate) {
      // An answer with no body and no header end seen (rare): still report it.
      t.head_sent = true;
      if (handler->on_head) handler->on_head(t.response);
    }
    return t.response;
  }

  TransportError e;
  e.url = request.url;
  // Uses the error buffer's text when filled, else libcurl's generic text for the code, with
  // trailing newlines and spaces removed.
  std::string library = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!library.empty() && (library.back() == '\n' || library.back() == ' ')) library.pop_back();
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t connect_time = 0;
  // A connect time of 0 means no connection completed; it separates connect-phase failures from
  // answer-phase ones.
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
  std::string os_text = os_errno ? os_cause(os_errno) : std::string();
  const std::string peer = peer_of(request.url);
  const std::string not_connected = "не удалось подключиться к " + peer + ": ";

  // Our own flags are checked first, in this order: body read error, cancellation, read timeout.
  // An abort from a callback otherwise shows only as a generic libcurl code.
  if (t.body_error) {
    e.cls = ErrorClass::Other;
    e.message = *t.body_error;
    e.detail = e.message;
  } else if (t.was_cancelled) {
    e.cls = ErrorClass::Cancelled;
    e.message = "запрос отменён";
    e.detail = e.message;
  } else if (t.read_timed_out) {
    e.cls = connect_time == 0 ? ErrorClass::Connect : ErrorClass::Other;
    e.io = IoKind::TimedOut;
    // Example: read_timeout 30000 ms after connecting gives "host:443: время ожидания истекло —
    // нет данных 30 с".
    e.message = (connect_time == 0 ? not_connected : peer + ": ") + "время ожидания истекло — нет данных " +
                seconds_text(static_cast<long>(options.read_timeout.count())) + " с";
    e.detail = "время ожидания истекло";
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    e.cls = ErrorClass::Resolve;
    e.message = "не удалось подключиться к " + host_of(request.url) + ": имя не найдено (DNS)";
    e.detail = "имя не найдено";
  } else if (rc == CURLE_COULDNT_CONNECT) {
    e.cls = ErrorClass::Connect;
    e.io = io_kind_of(os_errno);
    e.detail = os_text.empty() ? "соединение не установлено" : os_text;
    // A refused connection gets an extra hint that nothing listens on that port.
    e.message = not_connected + e.detail + (os_errno == ECONNREFUSED ? " (на этом порту ничего не запущено)" : "");
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    e.cls = connect_time == 0 ? ErrorClass::Connect : ErrorClass::Other;
    e.io = IoKind::TimedOut;
    // Before a connection the message quotes connect_timeout; after one, it quotes the request's
    // own timeout.
    if (connect_time == 0)
      e.message = not_connected + "узел не ответил за " +
                  seconds_text(static_cast<long>(options.connect_timeout.count())) + " с — время ожидания истекло";
    else
      e.message = peer + " не ответил вовремя — время ожидания ответа истекло (" +
                  seconds_text(static_cast<long>(request.timeout.count())) + " с)";
    e.detail = "время ожидания истекло";
  } else if (is_tls_failure(rc)) {
    e.cls = ErrorClass::Other;
    e.io = os_errno ? io_kind_of(os_errno) : IoKind::None;
    e.message = tls_cause(rc, request.url);
    // The library's words say which check failed; kept for the log.
    e.detail = library;
  } else {
    e.cls = ErrorClass::Other;
    e.io = os_errno ? io_kind_of(os_errno) : IoKind::None;
    switch (rc) {
      case CURLE_GOT_NOTHING: e.message = peer + " закрыл соединение, ничего не ответив"; break;
      case CURLE_PARTIAL_FILE: e.message = "ответ " + peer + " оборвался на середине"; break;
      case CURLE_RECV_ERROR:
        e.message = "соединение разорвано при получении ответа от " + peer + (os_text.empty() ? "" : " (" + os_text + ")");
        break;
      case CURLE_SEND_ERROR:
        e.message = "соединение разорвано при отправке запроса на " + peer + (os_text.empty() ? "" : " (" + os_text + ")");
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL: e.message = "неверный адрес: поддерживаются только адреса http и https"; break;
      case CURLE_TOO_MANY_REDIRECTS: e.message = "слишком много перенаправлений"; break;
      case CURLE_BAD_CONTENT_ENCODING: e.message = "ответ " + peer + " сжат непонятным способом"; break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM: e.message = peer + " ответил не по протоколу HTTP"; break;
      default: e.message = "сбой обмена с " + peer + " (" + library + ")"; break;
    }
    // detail holds the OS reason when there is one, else repeats the message.
    e.detail = os_text.empty() ? e.message : os_text;
  }
  // Both texts pass through without_urls, so no full address reaches the user or the log.
  e.message = without_urls(std::move(e.message));
  e.detail = without_urls(std::move(e.detail));
  return std::unexpected(e);
}

// Returns empty when Location is absent or either URL fails to parse. CURLU_NON_SUPPORT_SCHEME
// lets a Location with another scheme resolve; the next exchange's http,https protocol list then
// refuses it.
std::string redirect_location(const Response& r) {
  // Location may be relative: resolve it against the answering URL.
  auto location = r.header("location");
  if (!location) return {};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

// hop counts redirects already followed. With max_redirects 5, redirects at hops 0–4 are followed,
// and a sixth one, at hop 5, fails with the "too many redirects" error.
Outcome run(const ClientOptions& options, const Request& first, const StreamHandler* handler) {
  Request request = first;
  for (int hop = 0;; ++hop) {
    auto outcome = exchange(options, request, handler);
    if (!outcome) return outcome;
    Response& r = *outcome;
    bool candidate = options.follow_redirects && is_redirect_status(r.status) && r.header("location");
    if (!candidate) return outcome;

    std::string next = redirect_location(r);
    bool follow = !next.empty();
    // 307 and 308 keep the method and body, so a body is re-sent only to the same scheme, host and
    // port.
    if (follow && (r.status == 307 || r.status == 308) && (request.body || request.body_source)) {
      // Re-sending a body elsewhere could leak it to another site.
      follow = same_origin(request.url, next);
    }
    if (follow && hop >= options.max_redirects) {
      TransportError e;
      e.message = "слишком много перенаправлений (" + std::to_string(options.max_redirects) + ")";
      e.detail = e.message;
      e.url = next;
      return std::unexpected(e);
    }
    // A redirect that is not followed was held back from the handler by on_header. Its head and
    // buffered body are delivered here, and the body is cleared so it is not reported twice.
    if (!follow) {
      if (handler) {
        if (handler->on_head && handler->on_head(r) && handler->on_data && !r.body.empty())
          handler->on_data(r.body);
        r.body.clear();
      }
      return outcome;
    }
    // Authorization is removed on every followed hop, even to the same origin.
    std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
    // 303 turns any method but HEAD into GET, 301 and 302 turn only POST into GET, and 307 and 308
    // keep the method. Switching to GET drops the body and its Content-Type and Content-Length
    // headers.
    bool to_get = r.status == 303 ? request.method != "HEAD"
                                  : (r.status == 301 || r.status == 302) && request.method == "POST";
    if (to_get) {
      request.method = "GET";
      request.body.reset();
      request.body_source.reset();
      std::erase_if(request.headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    }
    request.url = next;
  }
}

}  // namespace

// Returns the first case-insensitive match; later duplicates are ignored.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// The options are kept by value and apply to every send and stream call.
Client::Client(ClientOptions options) : options_(options) {}

// send passes no handler, so the full body is buffered in the returned Response.
Outcome Client::send(const Request& request) const { return run(options_, request, nullptr); }

Outcome Client::stream(const Request& request, const StreamHandler& handler) const {
  return run(options_, request, &handler);
}

std::string without_urls(std::string text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at)) {
    std::size_t begin = at;
    while (begin > 0) {
      char c = text[begin - 1];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) break;
      --begin;
    }
    std::size_t end = at + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
           text[end] != '"')
      ++end;
    text.replace(begin, end - begin, "<url>");
    at = begin + 5;
  }
  return text;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto pa = split_url(a), pb = split_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

// Works on the text only: everything before the first slash after "://", with no parsing or
// lowercasing. A URL without a path is returned whole.
std::optional<std::string> url_origin(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto slash = url.find('/', scheme + 3);
  return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

#ifdef NOVRA_TEST_HOOKS
namespace test_hooks {
void map_host(const std::string& host, int port, int local_port) {
  std::lock_guard lock(hooks().mu);
  // The host is lowercased to match the lowercased host that split_url gives hook_decision.
  hooks().mapped[lower(host) + ":" + std::to_string(port)] = local_port;
}
void set_extra_ca(const std::string& path) {
  std::lock_guard lock(hooks().mu);
  hooks().ca = path;
}
void set_loopback_only(bool on) {
  std::lock_guard lock(hooks().mu);
  hooks().loopback_only = on;
}
void make_unresolvable(const std::string& host) {
  std::lock_guard lock(hooks().mu);
  hooks().unresolvable.insert(lower(host));
}
void reset() {
  std::lock_guard lock(hooks().mu);
  hooks().mapped.clear();
  hooks().unresolvable.clear();
  hooks().ca.clear();
  hooks().loopback_only = false;
}
std::expected<void, std::string> apply_environment() {
  struct Entry {
    std::string host;
    int port, local_port;
  };
  std::vector<Entry> entries;
  if (const char* list = std::getenv("NOVRA_TEST_MAP_HOST")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      // HOST:PORT:127.0.0.1:LOCALPORT, as libcurl's connect-to takes it.
      std::vector<std::string_view> parts;
      for (size_t at = 0;;) {
        const auto colon = item.find(':', at);
        parts.push_back(item.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
      }
      // Returns 0 for anything but a whole number from 1 to 65535, which the entry check treats as
      // invalid.
      auto number = [](std::string_view t) -> int {
        int v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return ec == std::errc() && end == t.data() + t.size() && v > 0 && v < 65536 ? v : 0;
      };
      if (parts.size() != 4 || parts[0].empty() || !number(parts[1]) || parts[2] != "127.0.0.1" ||
          !number(parts[3]))
        return std::unexpected("NOVRA_TEST_MAP_HOST: запись не читается: " + std::string(item));
      entries.push_back({std::string(parts[0]), number(parts[1]), number(parts[3])});
    }
  }
  for (const auto& e : entries) map_host(e.host, e.port, e.local_port);
  if (const char* ca = std::getenv("NOVRA_TEST_EXTRA_CA"); ca && *ca) set_extra_ca(ca);
  if (const char* only = std::getenv("NOVRA_TEST_LOOPBACK_ONLY"); only && std::string_view(only) == "1")
    set_loopback_only(true);
  return {};
}
}  // namespace test_hooks
#endif

}  // namespace novra::http
