// novra-harness: see harness.hpp and the README's developer section.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/setup.hpp"
#include "files/drops.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "platform/events.hpp"
#include "shell/single_instance.hpp"

namespace novra::harness {

using nlohmann::json;

// The lock is held across the write, the newline and the flush, so a line stays whole when
// dispatcher threads, the event listener and the reading loop all print at once. The flush makes
// each line visible at once to a test reading the pipe.
void Output::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Name and window are quoted through compact, but the payload goes in as it stands, so it must
// already be JSON text. For example, name "ping" with an empty window and an empty payload gives
// {"event":"ping","window":"*","payload":null}.
std::string event_line(const platform::RecordedEvent& event) {
  std::string out = "{\"event\":" + commands::compact(event.name);
  out += ",\"window\":" + commands::compact(event.window.empty() ? std::string("*") : event.window);
  out += ",\"payload\":" + (event.payload.empty() ? std::string("null") : event.payload) + "}";
  return out;
}

// answer.text goes in unquoted on success, because it already holds JSON, and is quoted as a
// string on failure. So ok text "42" with id 7 gives {"id":7,"ok":42}, and err text "timeout"
// without an id gives {"err":"timeout"}.
std::string answer_line(const commands::Answer& answer, const json* id) {
  std::string out = "{";
  if (id) out += "\"id\":" + commands::compact(*id) + ",";
  if (answer.ok)
    out += "\"ok\":" + answer.text;
  else
    out += "\"err\":" + commands::compact(answer.text);
  return out + "}";
}

std::vector<commands::Command> test_commands(platform::Shell& shell) {
  using namespace commands;
  using enum Mode;
  return {
      row("test_sleep", Async, {"ms"}, [](std::uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return json(ms);
      }),
      row("test_sync_sleep", Sync, {"ms"}, [](std::uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return json(ms);
      }),
      row("test_throw", Async, {}, []() -> Reply { throw std::runtime_error("test_throw"); }),
      // As if the user had dropped these files onto a window.
      row("test_drop", Sync, {"paths"}, [](Texts paths) {
        files::record_dropped_paths(paths);
        return json_null();
      }),
      row("test_emit", Sync, {"event", "payload", "window"},
          [&shell](Text event, Json payload, OptText window) -> Reply {
            // Known events go along their own route unless a window is named.
            const platform::EventRoute* route = platform::find_event_route(event);
            // A named window wins, then the event's route. An unknown event with no window named
            // gets an empty target, which event_line prints as "*".
            std::string target = window ? *window : route ? std::string(route->window) : std::string();
            shell.emit(event, compact(payload), target);
            return json_null();
          }),
  };
}

namespace {

std::string facility_line(std::string_view key, std::string_view value) {
  // The replace handler keeps dump from throwing on text that is not valid UTF-8, such as a path
  // with odd bytes, so the facility line is still printed.
  return json{{key, value}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The base shell acts first and its status is returned unchanged; the line is printed whatever
// that status is. The two methods below follow the same order.
Status HarnessShell::write_clipboard(std::string_view text) {
  auto done = HeadlessShell::write_clipboard(text);
  out_.line(facility_line("clipboard", text));
  return done;
}

Status HarnessShell::open_external(std::string_view target) {
  auto done = HeadlessShell::open_external(target);
  out_.line(facility_line("opened", target));
  return done;
}

Status HarnessShell::reveal_path(std::string_view path) {
  auto done = HeadlessShell::reveal_path(path);
  out_.line(facility_line("revealed", path));
  return done;
}

namespace {

commands::Call make_call(const json& line, std::function<void(commands::Answer)> respond) {
  commands::Call call;
  // at throws when "cmd" is missing, and get throws when it is not a string; run_line_mode catches
  // either and answers "bad line: ...".
  call.name = line.at("cmd").get<std::string>();
  // A line without "args" calls the command with an empty object.
  call.args = line.contains("args") ? line["args"] : json::object();
  if (line.contains("window")) call.window = line["window"].get<std::string>();
  if (line.contains("bytesBase64")) {
    const auto& text = line["bytesBase64"].get_ref<const std::string&>();
    std::string bytes;
    // Standard Base64 without line breaks, as the tests write it.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each character adds 6 bits to value, and once 8 or more are pending the top 8 become a byte.
    // For "QQ==": Q is 16, so after two characters value is 1040 with 12 bits; 4 remain, and (1040
    // >> 4) & 0xFF gives 65. The first '=' then ends the loop.
    int value = 0, bits = 0;
    for (char c : text) {
      if (c == '=') break;
      auto pos = alphabet.find(c);
      if (pos == std::string::npos) throw std::runtime_error("bytesBase64 is not Base64");
      value = (value << 6) | static_cast<int>(pos);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((value >> bits) & 0xFF);
      }
    }
    call.bytes = std::move(bytes);
  }
  if (line.contains("headers"))
    for (const auto& [k, v] : line["headers"].items()) call.headers.emplace_back(k, v.get<std::string>());
  call.respond = std::move(respond);
  return call;
}

}  // namespace

int run_line_mode(platform::HeadlessShell& shell, commands::Dispatcher& dispatcher, Output& out) {
  // The stored seq is handed to wait_for, so a later wait for the same name is not answered again
  // with an event an earlier wait already returned.
  std::map<std::string, std::uint64_t> waited;  // last event seq each wait consumed, by name
  std::string text;
  while (std::getline(std::cin, text)) {
    // Lines that are empty or hold only spaces, tabs or CRs get no answer at all.
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = commands::parse_call_json(text);
    if (!parsed) {
      // Answered with its id when that can be read, so that a caller with
      // several calls in flight knows which one was refused.
      auto id = commands::recover_call_id(text);
      out.line(answer_line({false, parsed.error()}, id ? &*id : nullptr));
      continue;
    }
    json line = std::move(*parsed);
    if (!line.is_object()) {
      out.line(answer_line({false, "not a JSON object: " + text}, nullptr));
      continue;
    }
    // This points into line, which lives until the end of this iteration, so it stays valid for
    // the catch below.
    const json* line_id = line.contains("id") ? &line["id"] : nullptr;
    try {
      if (line.contains("cmd")) {
        if (line.contains("id")) {
          // With an id, the answer is printed whenever the command responds, possibly after later
          // lines. The id is copied into the callback because line is gone by then.
          json id = line["id"];
          dispatcher.call(make_call(line, [&out, id](commands::Answer a) { out.line(answer_line(a, &id)); }));
        } else {
          // Without an id, the loop blocks until this call is answered, so calls without ids are
          // answered in the order they were sent.
          auto done = std::make_shared<std::promise<commands::Answer>>();
          auto answered = done->get_future();
          dispatcher.call(make_call(line, [done](commands::Answer a) { done->set_value(std::move(a)); }));
          out.line(answer_line(answered.get(), nullptr));
        }
      } else if (line.contains("wait")) {
        const auto& w = line["wait"];
        std::string name = w.at("event").get<std::string>();
        // The timeout is in seconds and defaults to 10; 2.5 becomes 2500 ms. A missing "event"
        // makes at throw, which is answered as a bad line.
        double seconds = w.value("timeout", 10.0);
        auto got = shell.wait_for(name, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)),
                                  waited[name]);
        if (!got) {
          out.line(answer_line({false, "timeout"}, nullptr));
        } else {
          waited[name] = got->seq;
          out.line(answer_line({true, event_line(*got)}, nullptr));
        }
      } else if (line.contains("hotkey")) {
        // As a press of a registered global hot key.
        bool pressed = shell.press_hotkey(line["hotkey"].get<std::string>());
        // The boolean is passed as JSON text, so the line reads {"ok":true} or {"ok":false}.
        out.line(answer_line({true, pressed ? "true" : "false"}, nullptr));
      } else if (line.contains("tray")) {
        // As a click on a tray menu item, or on the icon itself ("click").
        std::string item = line["tray"].get<std::string>();
        bool clicked = item == "click" ? shell.click_tray() : shell.click_tray_item(item);
        out.line(answer_line({true, clicked ? "true" : "false"}, nullptr));
      } else if (line.contains("sleep")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(line["sleep"].get<long long>()));
        out.line(answer_line({true, "null"}, nullptr));
      } else {
        out.line(answer_line({false, "unknown line: " + text}, line_id));
      }
    } catch (const std::exception& e) {
      out.line(answer_line({false, std::string("bad line: ") + e.what()}, line_id));
    }
  }
  // Calls still in flight finish first, so their answers are printed before main tears things
  // down.
  dispatcher.wait_idle();
  return 0;
}

}  // namespace novra::harness

int main(int argc, char** argv) {
  using namespace novra;
  prepare_process();
  int serve_port = -1;
  bool with_test_commands = false;
  for (int i = 1; i < argc; ++i) {
    // Without --serve, serve_port stays -1 and line mode runs. "--serve 0" lets the server pick a
    // free port.
    if (!std::strcmp(argv[i], "--serve") && i + 1 < argc) serve_port = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--test-commands")) with_test_commands = true;
  }

  // The start-up steps of the application that need no display.
  auto guard = SingleInstance::acquire();
  // A guard that holds a null handle means another instance has the profile, and the harness exits
  // with code 2. An error (below) is only reported, and start-up goes on with no instance.
  if (guard && !*guard) {
    std::fputs("novra-harness: another instance runs in this profile; asked it to show main\n", stderr);
    return 2;
  }
  if (!guard) std::fprintf(stderr, "novra-harness: %s\n", guard.error().c_str());
  start_core_services();

  harness::Output out;
  harness::HarnessShell shell(out);
  // Hot keys "another program" holds (comma-separated), so that the pill's
  // fallbacks and refused keys can be tried.
  if (const char* taken = std::getenv("NOVRA_HARNESS_TAKEN_HOTKEYS")) {
    std::vector<std::string> keys;
    std::stringstream list(taken);
    // "Alt+Space,,Ctrl+K" gives two keys; empty pieces between commas are dropped.
    for (std::string key; std::getline(list, key, ',');)
      if (!key.empty()) keys.push_back(key);
    shell.set_taken_hotkeys(std::move(keys));
  }
  // Line mode prints every emitted event through this listener. Serve mode installs its own
  // listener in place of this one.
  shell.set_listener([&out](const platform::RecordedEvent& e) { out.line(harness::event_line(e)); });
  // The restart a page asks for (after an update): the harness only tells.
  shell.set_restart_listener([&out] { out.line(R"({"restart":"requested"})"); });

  // The setup step as the desktop runs it: the core's background work, then
  // the pill window, its hot key and the tray on the headless shell.
  DesktopStart start;
  start.instance = guard ? guard->get() : nullptr;
  start.start_background(shell);
  desktop::DesktopServices& services = desktop::desktop_services(shell);
  // A failed setup is reported on stderr, but the harness keeps running so tests can still drive
  // it.
  if (auto setup = services.setup(desktop::default_setup_hooks()); !setup)
    std::fprintf(stderr, "novra-harness: setup: %s\n", setup.error().c_str());
  if (start.instance) {
    start.instance->on_show_main([&] {
      services.bring_main_forward();
      out.line(R"({"instance":"show-main"})");
    });
  }

  std::vector<commands::Command> table = commands::command_table();
  // The harness-only commands are appended to the real table only with --test-commands.
  if (with_test_commands)
    for (auto& c : harness::test_commands(shell)) table.push_back(std::move(c));
  int code;
  {
    // The inner scope destroys the dispatcher before on_exit runs and before the listener that
    // prints to out is cleared.
    commands::Dispatcher dispatcher(shell, table);
    code = serve_port >= 0 ? harness::run_serve_mode(serve_port, shell, dispatcher, out)
                           : harness::run_line_mode(shell, dispatcher, out);
  }
  start.on_exit();
  shell.set_listener(nullptr);
  return code;
}
