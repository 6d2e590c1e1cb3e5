/*
 * Runs each live or workspace subscription on a detached thread that loops: pick a base URL and
 * token, open a server-sent event stream, and cut it into blocks with LiveBlockReader. Each block
 * is emitted as a frame event; then the thread sleeps with a doubling pause and reconnects. A
 * subscription stays current while its kind's generation counter still equals the value taken at
 * start and the account generation is unchanged. Subscribe and unsubscribe bump the counter, so
 * the old thread sees this at its next check, cancels its request and returns. g_running counts
 * threads not yet finished.
 */
#include "bridge/bridge_live.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/own_bridge.hpp"
#include "bridge/session_file.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/turn_events.hpp"
#include "model/unicode.hpp"
#include "platform/events.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/device_id.hpp"

namespace novra::bridge {

namespace {

// Bumped by every subscribe and unsubscribe of the conversation stream; the workspace stream has
// its own counter, so the two end independently.
std::atomic<std::uint64_t> g_live_generation{0};       // LIVE_GENERATION
std::atomic<std::uint64_t> g_workspace_generation{0};  // WORKSPACE_GENERATION
// Raised before the thread is created and lowered when live_loop returns or creation throws.
std::atomic<int> g_running{0};

struct Subscription {
  bool workspace = false;
  std::string agent_id;
  std::optional<std::string> topic;
  // The key sent with each frame to tell subscriptions apart: agent "a" with topic "t" gives
  // "a|t", with no topic "a|".
  std::string sub() const { return workspace ? "@workspace" : agent_id + "|" + topic.value_or(""); }
};

// "zura~a~b" (a, b not empty), possibly followed by "/...": gives b.
std::optional<std::string> zura_agent_part(std::string_view agent_part) {
  if (!agent_part.starts_with("zura~")) return std::nullopt;
  std::string_view rest = agent_part.substr(5);
  auto tilde = rest.find('~');
  // For example, "zura~x~y" gives "y" and "zura~x~y~z" gives "y~z"; "zura~~y", "zura~x~" and
  // "zura~xy" give nullopt.
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 >= rest.size()) return std::nullopt;
  return std::string(rest.substr(tilde + 1));
}

// Splits "agent/sub" at the first "/" when it is neither first nor last.
std::pair<std::string, std::optional<std::string>> split_agent(std::string_view id) {
  auto slash = id.find('/');
  // "a/b" gives ("a", "b") and "a/b/c" gives ("a", "b/c"); "a", "/a" and "a/" stay whole with no
  // sub-agent.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == id.size()) return {std::string(id), std::nullopt};
  return {std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

void emit_live_frame(platform::Shell& shell, const platform::EventRoute& route, const std::string& sub,
                     const char* kind, const std::string& block) {
  model::LiveFramePayload payload{sub, kind, block};
  platform::emit_event(shell, route, model::serialize_live_frame(payload));
}

// owner_route marks an owner key, which is never refreshed on 401; zura marks a route that is
// cleared after each connection round.
struct Target {
  std::string base, token;
  bool owner_route = false;
  bool zura = false;
};

// nullopt means no connection this round; the loop then sleeps and tries again.
std::optional<Target> choose_target(const Subscription& s) {
  if (s.workspace) {
    bool no_token = true;
    // Without a session path no_token stays true. An existing file without a non-empty string
    // sessionToken also leaves it true. A file that cannot be read, or cannot be parsed, sends the
    // workspace to the stored session instead.
    if (auto path = session_path()) {
      auto read = read_state_file(*path);
      if (read && *read) {
        auto v = model::parse_json(**read);
        if (!v) no_token = false;  // unparsable: fall through to the session reader
        else if (v->is_object() && v->contains("sessionToken") && (*v)["sessionToken"].is_string() &&
                 !(*v)["sessionToken"].get<std::string>().empty())
          no_token = false;
      } else if (!read) {
        no_token = false;
      }
    }
    if (no_token) {
      // Uses the running own bridge with its owner key as bearer token; when none runs, the stored
      // session is used.
      if (auto own = own_bridge_running()) return Target{own->base_url, own->owner_key, true, false};
    }
  } else if (auto b = zura_agent_part(split_agent(s.agent_id).first)) {
    // A zura agent that is not hired gets no target and does not fall back to the stored session.
    if (!zura_is_hired_agent_id(s.agent_id)) return std::nullopt;
    auto token = zura_session_token_for_route();
    if (!token) {
      // No attempt follows, so nothing else would close the route.
      zura_route_clear();
      return std::nullopt;
    }
    return Target{zura_base_url(), *token, false, true};
  }
  auto session = load_bridge_session();
  if (!session) return std::nullopt;
  return Target{session->bridge_url, session->session_token, false, false};
}

void live_loop(platform::Shell& shell, std::uint64_t generation, Subscription s) {
  auto& counter = s.workspace ? g_workspace_generation : g_live_generation;
  const platform::EventRoute& event = s.workspace ? platform::kBridgeWorkspace : platform::kBridgeLive;
  // A stream also ends when the signed-in person changes: frames of the
  // previous account must not reach the window after a sign-out or sign-in.
  std::uint64_t account = current_account_generation();
  // Checked before each attempt, in every stream callback, and every 200 ms of the pause.
  auto current = [&] { return counter.load() == generation && current_account_generation() == account; };
  std::string sub = s.sub();
  // Seconds to wait before the next connection.
  int pause = 1;
  while (current()) {
    auto target = choose_target(s);
    if (target) {
      std::string device = device_id().value_or("");
      std::string url = s.workspace ? trim_trailing_slashes(target->base) + "/api/live" : live_url(target->base, s.agent_id, s.topic);
      std::string token = target->token;
      bool opened = false;
      bool retry_after_refresh = false;
      // At most two attempts; the second only after a 401 on the first was answered with a
      // refreshed token.
      for (int attempt = 0; attempt < 2 && current(); ++attempt) {
        http::Request r;
        // Rebuilt on every attempt, so a switch of entrance between attempts is followed.
        r.url = on_active_entrance(url);
        r.headers.emplace_back("Authorization", "Bearer " + token);
        r.headers.emplace_back("Accept", "text/event-stream");
        if (!device.empty()) r.headers.emplace_back("X-Device-Token", device);
        r.cancelled = [&] { return !current(); };
        LiveBlockReader reader([&](std::string&& block) {
          // Returning false makes feed return false, which ends the stream.
          if (!current()) return false;
          emit_live_frame(shell, event, sub, "frame", block);
          return true;
        });
        int status = 0;
        http::StreamHandler h;
        h.on_head = [&](const http::Response& head) {
          status = head.status;
          // A status of 400 or more ends the stream before any body; opened stays false, so the
          // pause keeps growing. status is kept for the 401 check below.
          if (status >= 400) return false;
          opened = true;
          if (current()) emit_live_frame(shell, event, sub, "open", "");
          return true;
        };
        h.on_data = [&](std::string_view chunk) { return current() && reader.feed(chunk); };
        auto out = http_agent_stream().stream(r, h);
        // Only a timeout after the head arrived asks the watcher to try the main entrance early.
        if (!out && (out.error().io == http::IoKind::TimedOut || out.error().io == http::IoKind::WouldBlock) && opened)
          request_entrance_recheck();
        retry_after_refresh = false;
        // Refreshes only once, only for session tokens, and only when the transfer completed with
        // a 401. A failed refresh ends the attempts and the loop waits.
        if (out && status == 401 && !target->owner_route && attempt == 0) {
          auto fresh = refresh_bridge_session(token);
          if (fresh) {
            token = *fresh;
            retry_after_refresh = true;
          }
        }
        if (!retry_after_refresh) break;
      }
      // Only a stream that got an accepted head resets the back-off.
      if (opened) pause = 1;
    }
    if (target && target->zura) zura_route_clear();
    if (!current()) return;
    // Sleeps in 200 ms slices, so an unsubscribe ends the thread within about 200 ms even during a
    // 30 s pause.
    for (int waited = 0; waited < pause * 1000 && current(); waited += 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!current()) return;
    // The pause runs 1, 2, 4, 8, 16 and then stays at 30 seconds: 2 × min(16, 15) = 30, and 2 ×
    // min(30, 15) = 30.
    pause = 2 * std::min(pause, 15);
  }
}

Status start(platform::Shell& shell, Subscription s) {
  auto& counter = s.workspace ? g_workspace_generation : g_live_generation;
  // Bumping first ends any earlier thread of the same kind, even if the new thread then fails to
  // start.
  std::uint64_t generation = ++counter;
  try {
    ++g_running;
    // The shell is captured by reference, so it must outlive the detached thread.
    std::thread([&shell, generation, s = std::move(s)] {
      live_loop(shell, generation, s);
      --g_running;
    }).detach();
  } catch (const std::system_error&) {
    --g_running;
    return fail("Не удалось запустить живой канал: нет ресурсов для потока");
  }
  return {};
}

}  // namespace

// Example: agent "zura~x~y/s" with topic "t" gives base + "/api/agents/y/live?topic=t&subagent=s",
// each value percent-encoded. An empty topic is left out.
std::string live_url(std::string_view base, std::string_view agent_id, const std::optional<std::string>& topic) {
  auto [agent_part, subagent] = split_agent(agent_id);
  std::string id = zura_agent_part(agent_part).value_or(agent_part);
  std::string url = trim_trailing_slashes(base) + "/api/agents/" + percent_encode_segment(id) + "/live";
  std::string query;
  if (topic && !topic->empty()) query = "topic=" + percent_encode_segment(*topic);
  if (subagent) query += (query.empty() ? "" : "&") + std::string("subagent=") + percent_encode_segment(*subagent);
  if (!query.empty()) url += "?" + query;
  return url;
}

// Collects bytes up to each line feed in partial_ and hands the finished line to line(); a chunk
// without a line feed leaves its tail in partial_ for the next chunk. The ceiling counts the line
// feed: a line of kLiveCeiling − 1 bytes passes, one byte longer ends the stream.
bool LiveBlockReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (partial_.size() + piece.size() + 1 > kLiveCeiling) {
      app_log("bridge", "живой канал: строка длиннее потолка — рвём поток");
      return false;
    }
    partial_.append(piece);
    if (nl == std::string_view::npos) return true;
    chunk.remove_prefix(nl + 1);
    // Moving out and then clearing leaves partial_ empty for the next line.
    std::string raw = std::move(partial_);
    partial_.clear();
    if (!line(raw)) return false;
  }
  return true;
}

bool LiveBlockReader::line(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // Trailing carriage returns are stripped first; the line is then converted to UTF-8, and a line
  // empty after that ends the block.
  std::string text = model::lossy_utf8(raw);
  if (text.empty()) {
    if (block_.empty()) return true;
    std::string block = std::move(block_);
    block_.clear();
    bool meaningful = false;
    std::size_t start = 0;
    while (start < block.size()) {
      auto end = block.find('\n', start);
      // Every stored line ends with a line feed, so end is never npos while start is inside the
      // block.
      std::string_view l = std::string_view(block).substr(start, end - start);
      // A line counts when it holds more than white space and does not start with ":", the
      // event-stream comment mark.
      if (!model::trim_unicode(l).empty() && !l.starts_with(":")) meaningful = true;
      start = end + 1;
    }
    return meaningful ? on_block_(std::move(block)) : true;
  }
  // The block ceiling is checked on the converted text plus its line feed.
  if (block_.size() + text.size() + 1 > kLiveCeiling) {
    app_log("bridge", "живой канал: кадр длиннее потолка — рвём поток");
    return false;
  }
  block_ += text;
  block_ += '\n';
  return true;
}

Status bridge_live_subscribe(platform::Shell& shell, const std::string& agent_id,
                             const std::optional<std::string>& topic_id) {
  return start(shell, Subscription{false, agent_id, topic_id});
}
// Only bumps the counter; the thread ends at its next check.
void bridge_live_unsubscribe() { ++g_live_generation; }
Status bridge_workspace_subscribe(platform::Shell& shell) { return start(shell, Subscription{true, "", std::nullopt}); }
void bridge_workspace_unsubscribe() { ++g_workspace_generation; }

#ifdef NOVRA_TEST_HOOKS
int live_threads_running() { return g_running.load(); }
#endif

}  // namespace novra::bridge
