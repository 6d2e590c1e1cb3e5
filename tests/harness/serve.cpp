// Serve mode: the dispatcher and the windows' events over loopback HTTP, for
// browser tests of the front end.
//
//   POST /__ipc/<cmd>      body: the JSON argument object, or raw bytes with
//                          Content-Type application/octet-stream; header
//                          X-Window names the calling window ("main").
//                          Answer: {"ok":RESULT} or {"err":"TEXT"}.
//   GET  /__events?window=LABEL   server-sent events for that window:
//                          "event: NAME" and "data: PAYLOAD" per event.
//   GET  /<path>           the embedded front end, served as the windows get it.
// Every request must carry the token: header X-Harness-Token, query
// parameter "token", or the cookie that "/?token=..." sets.
//
// Lines on stdin steer the serving while it runs (stdin's end stops it):
//   {"drop":["chat-done"]}  events of these names no longer reach the
//                           windows (they are still printed, marked
//                           "dropped":true), as when an event is lost on its
//                           way; {"drop":[]} lets them through again. The
//                           answer is the line {"dropping":[names]}.
//   {"hotkey":"Alt+Space"}  presses a registered global hot key; the answer
//                           is the line {"pressed":true} (false: none such).
// NOVRA_HARNESS_DROP_EVENTS (names separated by commas) sets the same at start.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "context/access.hpp"
#include "context/facility.hpp"
#include "context/frontend_table.hpp"
#include "shell/pin_hash.hpp"

namespace novra::harness {

namespace {

constexpr const char* kCookie = "novra_harness_token";
// With the charset the HTTP library leaves answers uncompressed: it would
// otherwise squeeze every large answer (a long history) with the slowest
// Brotli setting, seconds per call, which the desktop channel never pays.
constexpr const char* kJsonType = "application/json; charset=utf-8";

struct Subscriber {
  std::string window;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<platform::RecordedEvent> queue;
  bool closed = false;
};

class EventHub {
 public:
  std::shared_ptr<Subscriber> add(std::string window) {
    auto s = std::make_shared<Subscriber>();
    s->window = std::move(window);
    std::lock_guard lock(mutex_);
    subscribers_.push_back(s);
    return s;
  }
  void remove(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mutex_);
    subscribers_.remove(s);
  }
  void publish(const platform::RecordedEvent& e) {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) {
      if (!e.window.empty() && e.window != s->window) continue;
      std::lock_guard sl(s->mutex);
      s->queue.push_back(e);
      s->cv.notify_all();
    }
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) {
      std::lock_guard sl(s->mutex);
      s->closed = true;
      s->cv.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

// The HTTP library hands header values over percent-decoded; the window
// sends names percent-encoded ("x-file-name") and the command decodes them
// itself, so the value is put back into that form.
std::string reencode_header(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (c == '%' || c < 0x20 || c > 0x7e) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool token_ok(const httplib::Request& req, const std::string& token) {
  if (req.get_header_value("X-Harness-Token") == token) return true;
  if (req.has_param("token") && req.get_param_value("token") == token) return true;
  std::string cookies = req.get_header_value("Cookie");
  std::string wanted = std::string(kCookie) + "=" + token;
  std::size_t pos = 0;
  while ((pos = cookies.find(wanted, pos)) != std::string::npos) {
    bool starts = pos == 0 || cookies[pos - 1] == ' ' || cookies[pos - 1] == ';';
    std::size_t end = pos + wanted.size();
    bool ends = end == cookies.size() || cookies[end] == ';';
    if (starts && ends) return true;
    pos = end;
  }
  return false;
}

}  // namespace

int run_serve_mode(int port, platform::HeadlessShell& shell, commands::Dispatcher& dispatcher, Output& out) {
  const std::string token = random_token_hex(16);
  EventHub hub;
  std::mutex drop_mutex;
  std::set<std::string> dropped;
  if (const char* names = std::getenv("NOVRA_HARNESS_DROP_EVENTS")) {
    std::stringstream list(names);
    for (std::string name; std::getline(list, name, ',');)
      if (!name.empty()) dropped.insert(name);
  }
  shell.set_listener([&](const platform::RecordedEvent& e) {
    bool drop;
    {
      std::lock_guard lock(drop_mutex);
      drop = dropped.contains(e.name);
    }
    std::string line = event_line(e);
    if (drop) line.insert(line.size() - 1, ",\"dropped\":true");
    out.line(line);
    if (!drop) hub.publish(e);
  });

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (token_ok(req, token)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post(R"(/__ipc/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    commands::Call call;
    call.name = req.matches[1];
    call.window = req.has_header("X-Window") ? req.get_header_value("X-Window") : "main";
    for (const auto& [k, v] : req.headers) call.headers.emplace_back(k, reencode_header(v));
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      call.bytes = req.body;
    } else {
      auto args = commands::parse_call_json(req.body);
      if (!args) {
        res.status = 400;
        res.set_content(answer_line({false, args.error()}, nullptr), kJsonType);
        return;
      }
      call.args = std::move(*args);
    }
    // The window shell's own facilities, as the desktop answers them.
    if (call.name.starts_with("plugin:")) {
      auto done = std::make_shared<std::promise<Result<std::string>>>();
      auto answered = done->get_future();
      context::start_facility_command(shell, call.window, context::kAppOrigin, call.name, call.args,
                                      [done](Result<std::string> r) { done->set_value(std::move(r)); });
      const Result<std::string> r = answered.get();
      res.set_content(answer_line(r ? commands::Answer{true, *r} : commands::Answer{false, r.error()}, nullptr),
                      kJsonType);
      return;
    }
    auto done = std::make_shared<std::promise<commands::Answer>>();
    auto answered = done->get_future();
    call.respond = [done](commands::Answer a) { done->set_value(std::move(a)); };
    dispatcher.call(std::move(call));
    // A call from a window that does not exist is never answered.
    if (answered.wait_for(std::chrono::minutes(10)) != std::future_status::ready) {
      res.status = 504;
      return;
    }
    res.set_content(answer_line(answered.get(), nullptr), kJsonType);
  });

  server.Get("/__events", [&](const httplib::Request& req, httplib::Response& res) {
    auto sub = hub.add(req.has_param("window") ? req.get_param_value("window") : "main");
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mutex);
          sub->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !sub->queue.empty() || sub->closed; });
          if (sub->closed) return false;
          std::string chunk;
          if (sub->queue.empty()) chunk = ": ping\n\n";
          while (!sub->queue.empty()) {
            const auto& e = sub->queue.front();
            chunk += "event: " + e.name + "\ndata: " + (e.payload.empty() ? std::string("null") : e.payload) + "\n\n";
            sub->queue.pop_front();
          }
          lock.unlock();
          return sink.write(chunk.data(), chunk.size());
        },
        [&hub, sub](bool) { hub.remove(sub); });
  });

  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token"))
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    auto file = context::serve_frontend_request(req.path);
    res.status = file.status;
    if (!file.csp.empty()) res.set_header("Content-Security-Policy", file.csp);
    res.set_content(file.body, file.content_type);
  });

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "novra-harness: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  out.line("http://127.0.0.1:" + std::to_string(bound) + "/?token=" + token);
  std::thread listener([&] { server.listen_after_bind(); });

  // Runs until the driving test closes stdin.
  std::string text;
  while (std::getline(std::cin, text)) {
    nlohmann::json line = commands::parse_call_json(text).value_or(nullptr);
    if (line.is_object() && line.contains("hotkey") && line["hotkey"].is_string()) {
      const bool pressed = shell.press_hotkey(line["hotkey"].get<std::string>());
      out.line(nlohmann::json{{"pressed", pressed}}.dump());
      continue;
    }
    if (!line.is_object() || !line.contains("drop") || !line["drop"].is_array()) continue;
    nlohmann::json now = nlohmann::json::array();
    {
      std::lock_guard lock(drop_mutex);
      dropped.clear();
      for (const auto& name : line["drop"])
        if (name.is_string()) dropped.insert(name.get<std::string>());
      for (const auto& name : dropped) now.push_back(name);
    }
    out.line(nlohmann::json{{"dropping", now}}.dump());
  }
  hub.close_all();
  server.stop();
  listener.join();
  dispatcher.wait_idle();
  return 0;
}

}  // namespace novra::harness
