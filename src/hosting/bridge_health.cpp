/*
 * Probes the hosted bridge's health endpoint and holds two process-wide records, each behind its
 * own mutex: the last owner confirmation as (pid, port, time) and the current start problem text.
 * Both records are function-local statics, so they are created on first use and shared by every
 * caller in the process.
 */
#include "hosting/bridge_health.hpp"

#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "bridge/own_bridge.hpp"
#include "http/client.hpp"
#include "model/json_reader.hpp"

namespace novra::hosting {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Problem {
  std::mutex mu;
  std::optional<std::string> text;
};
Problem& problem() {
  static Problem p;
  return p;
}

struct Confirmation {
  std::mutex mu;
  std::optional<std::tuple<int, std::uint16_t, Clock::time_point>> record;
};
Confirmation& confirmation() {
  static Confirmation c;
  return c;
}

}  // namespace

std::optional<std::string> bridge_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  // One client is built on first call and shared by all later calls: 1.5 s connect timeout, no
  // redirects, reused connections. `timeout` bounds each request separately.
  static const http::Client client(
      http::ClientOptions{.connect_timeout = 1500ms, .follow_redirects = false, .reuse_connections = true});
  http::Request request;
  request.url = bridge::own_bridge_address(port) + "/healthz";
  request.timeout = timeout;
  auto answer = client.send(request);
  // A missing answer or a status outside 200–299 gives nothing.
  if (!answer || answer->status < 200 || answer->status >= 300) return std::nullopt;
  auto body = model::parse_json_or_discarded(answer->body);
  if (!body.is_object()) return std::nullopt;
  auto ok = body.find("ok");
  // `ok` must be the boolean true; 1 or "true" fail.
  if (ok == body.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  // The raw body text is returned as received, not re-serialized.
  return answer->body;
}

void record_owner_confirmation(int pid, std::uint16_t port) {
  std::lock_guard lock(confirmation().mu);
  confirmation().record = std::make_tuple(pid, port, Clock::now());
}

bool owner_confirmed(int pid, std::uint16_t port) {
  auto& c = confirmation();
  std::lock_guard lock(c.mu);
  if (c.record) {
    auto [rpid, rport, at] = *c.record;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - at);
    // Age is truncated to whole seconds, so 2.9 s counts as 2 and still confirms; 3.0 s does not.
    if (rpid == pid && rport == port && age.count() <= 2) return true;
  }
  // Any miss clears the record, including a query for another pair while a fresh record exists, so
  // the next query fails until a new confirmation is recorded.
  c.record.reset();
  return false;
}

void set_bridge_problem(std::optional<std::string> text) {
  std::lock_guard lock(problem().mu);
  problem().text = std::move(text);
}

std::optional<std::string> bridge_problem() {
  std::lock_guard lock(problem().mu);
  return problem().text;
}

#ifdef NOVRA_TEST_HOOKS
namespace testing {
void forget_bridge_health() {
  set_bridge_problem(std::nullopt);
  std::lock_guard lock(confirmation().mu);
  confirmation().record.reset();
}
}  // namespace testing
#endif

}  // namespace novra::hosting
