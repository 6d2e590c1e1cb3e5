/*
 * Drives one run of the application through its test probe. The constructor builds the child's
 * environment once. start() launches the program and waits for the main page's "loaded" trace
 * entry. Each later query writes a JSON line with a fresh id to the child's stdin and waits for
 * the trace entry that answers it. trace() reads the trace file incrementally from a saved offset,
 * so all waits share one growing list. Pointer input goes through xdotool against the X window
 * found by start(), so click() needs a successful start() first.
 */
#include "desktop_chat/window_rig.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_time.hpp"

namespace novra::test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kBuild = fs::path(NOVRA_TEST_BIN_DIR).parent_path();

// The key keeps the '=' so that "PATH=/x" replaces an existing "PATH=/usr/bin" but leaves an entry
// such as "PATHEXT=..." alone. An unmatched key is appended.
void set_entry(std::vector<std::string>& env, const std::string& entry) {
  const std::string key = entry.substr(0, entry.find('=') + 1);
  for (std::string& e : env)
    if (e.starts_with(key)) {
      e = entry;
      return;
    }
  env.push_back(entry);
}

}  // namespace

// JSON string encoding escapes quotes, backslashes and control characters, so the result can be
// pasted into a probe body as a string literal.
std::string js_string(const std::string& s) { return json(s).dump(); }

RealWindow::RealWindow(DesktopEnv& env, fs::path home, fs::path artifacts, std::vector<std::string> extra_env)
    : env_(env), home_(std::move(home)), artifacts_(std::move(artifacts)), trace_file_(home_ / "trace.jsonl") {
  // The base environment for this home comes first. Every set_entry below overrides one of its
  // keys.
  env_entries_ = env_.child_env(home_.string());
  const char* path = std::getenv("PATH");
  // The build's binary folder goes first on PATH, so programs built for the tests are found before
  // system ones. When PATH is unset, it falls back to /usr/bin:/bin.
  set_entry(env_entries_, "PATH=" + std::string(NOVRA_TEST_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  set_entry(env_entries_, "NOVRA_SHELL_TRACE=" + trace_file_.string());
  set_entry(env_entries_, "NOVRA_SHELL_SNAPSHOT_DIR=" + artifacts_.string());
  // The probe reads its commands from stdin, which is why start() opens the child's stdin as a
  // pipe and send_probe writes there.
  set_entry(env_entries_, "NOVRA_SHELL_PROBE=stdin");
  // Whether the page counts as online must not depend on the routes of the
  // machine the tests run on: GLib's plain monitor always says online.
  set_entry(env_entries_, "GIO_USE_NETWORK_MONITOR=base");
  // The first start's welcome dialog and release note are not in the way
  // (a test that wants them passes NOVRA_TEST_SEEN_FIRST_RUN=0).
  set_entry(env_entries_, "NOVRA_TEST_SEEN_FIRST_RUN=1");
  // The extra entries are applied last, so a test can replace any default above, for example
  // NOVRA_TEST_SEEN_FIRST_RUN=0.
  for (const std::string& e : extra_env) set_entry(env_entries_, e);
}

RealWindow::~RealWindow() {
  // Killing a child that is still running keeps an aborted test from leaving the application on
  // the desktop.
  if (child_ && child_->running()) child_->kill();
}

std::string RealWindow::start() {
  fs::create_directories(home_ / "run");
  fs::create_directories(artifacts_);
  // The old trace file, the cached entries and the offset are all reset together. Otherwise a
  // previous run's "loaded" entry would end the wait below at once, and a stale offset would skip
  // the new file's start.
  fs::remove(trace_file_);
  trace_.clear();
  trace_offset_ = 0;
  // The shell's own complaints (GTK, WebKit) end up beside the trace, so a
  // start that fails says why.
  process::Invocation plan{"/bin/sh",
                           {"-c", "exec \"$0\" 2>>\"$1\"",
                            (program_.empty() ? kBuild / "novra-raveve" : program_).string(),
                            (home_ / "stderr.txt").string()}};
  plan.env = env_entries_;
  // stdin must be a pipe for send_probe. Output is not captured because the shell line already
  // appends stderr to stderr.txt.
  plan.stdin_mode = process::Stdin::pipe;
  plan.capture_stdout = false;
  plan.capture_stderr = false;
  // The shell line uses exec, so the started process becomes the application itself.
  // child().pid(), kill() and wait_for() therefore act on the application, not on a leftover
  // shell.
  auto c = process::Child::start(plan);
  if (!c) return "the application did not start: " + c.error().message;
  child_.emplace(std::move(*c));
  // wait_trace also returns early if the child exits, so a crash at start fails here in well under
  // 120 s.
  if (!wait_trace([](const json& j) { return j["kind"] == "loaded" && j["label"] == "main"; }, 120s))
    return "the main page did not load\n" + diagnosis();
  main_window_.clear();
  // The assignment inside the predicate leaves main_window_ empty if the title never appears,
  // which the next line turns into an error.
  DesktopEnv::wait_until([&] { return !(main_window_ = x_window("NOVRA Raveve")).empty(); });
  if (main_window_.empty()) return "no X window for the main page";
  return {};
}

const std::vector<json>& RealWindow::trace() {
  std::ifstream in(trace_file_, std::ios::binary);
  if (!in) return trace_;
  // Only the bytes after the last whole line read so far are read. For example, a chunk "{a}\n{b"
  // parses "{a}", advances the offset by 4, and rereads "{b" on the next call.
  in.seekg(static_cast<std::streamoff>(trace_offset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole lines: the shell may be writing the last one right now.
  const std::size_t end = chunk.rfind('\n');
  if (end == std::string::npos) return trace_;
  std::istringstream lines(chunk.substr(0, end + 1));
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a malformed line into a discarded value, which is dropped
    // instead of aborting the test.
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) trace_.push_back(std::move(j));
  }
  trace_offset_ += end + 1;
  return trace_;
}

std::optional<json> RealWindow::wait_trace(const std::function<bool(const json&)>& match,
                                           std::chrono::milliseconds limit) {
  std::optional<json> found;
  // `checked` lives across polls, so each entry is matched once. It starts at 0, so entries
  // written before the call count too. The update test relies on this when it counts earlier
  // loads.
  std::size_t checked = 0;
  DesktopEnv::wait_until(
      [&] {
        const auto& all = trace();
        for (; checked < all.size(); ++checked)
          if (match(all[checked])) {
            found = all[checked];
            return true;
          }
        // An application that ended writes nothing more.
        if (!child_) return true;
        auto ended = child_->wait_for(0ms);
        // Waiting stops when the state cannot be read (an error) or when an exit status is
        // present. Either way, no further entries will come.
        return !ended || ended->has_value();
      },
      limit);
  return found;
}

std::string RealWindow::send_probe(json line) {
  // Ids run "p1", "p2", ... per window. An empty return means the line could not be written.
  const std::string id = "p" + std::to_string(++next_probe_);
  line["id"] = id;
  const std::string text = line.dump() + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // The loop handles partial writes and retries on EINTR. Any other failure, or a zero-byte
    // write, gives up.
    const ssize_t n = ::write(child_->stdin_fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  return id;
}

std::optional<json> RealWindow::js(const std::string& body, const std::string& window,
                                   std::chrono::milliseconds limit) {
  const std::string id = send_probe({{"window", window}, {"js", body}});
  if (id.empty()) {
    last_error_ = "the probe could not be written";
    return std::nullopt;
  }
  // Matching on the id ties the answer to this probe, even when answers to earlier probes are
  // already in the trace.
  auto answer = wait_trace([&](const json& j) { return j["kind"] == "probe" && j["id"] == id; }, limit);
  if (!answer) {
    last_error_ = "no answer to the probe: " + body;
    return std::nullopt;
  }
  if (answer->contains("error")) {
    last_error_ = (*answer)["error"].get<std::string>() + " in: " + body;
    return std::nullopt;
  }
  return (*answer)["value"];
}

std::optional<json> RealWindow::wait_js(const std::string& condition, std::chrono::milliseconds limit,
                                        const std::string& window) {
  // The same scaled limit is the page's own deadline. The C++ side waits 15 s longer, so the
  // page's null reply normally arrives before the probe wait gives up.
  limit = scaled(limit);
  // The page waits by itself (bounded), so one probe covers the whole wait.
  const std::string body = "const until = Date.now() + " + std::to_string(limit.count()) +
                           ";\nfor (;;) {\n  let v;\n  try { v = (" + condition +
                           "); } catch (e) { v = undefined; }\n"
                           "  if (v) return v instanceof Node ? true : v;\n"
                           "  if (Date.now() > until) return null;\n"
                           "  await new Promise((r) => setTimeout(r, 40));\n}";
  // In the page, an exception counts as not yet true, and a DOM node becomes true because it
  // cannot be serialized. Falsy values such as 0 or "" keep it waiting, with a poll every 40 ms.
  auto v = js(body, window, limit + 15s);
  // A truthy condition is never null, so null can only mean that the page's deadline passed.
  if (v && v->is_null()) {
    last_error_ = "not met in time: " + condition;
    return std::nullopt;
  }
  return v;
}

bool RealWindow::snapshot(const std::string& name, const std::string& window) {
  const std::string id = send_probe({{"window", window}, {"snapshot", name}});
  auto done = wait_trace(
      [&](const json& j) {
        // A "probe" reply with this id ends the wait too, so a refused command fails here instead
        // of waiting the full 60 s. Only kind "snapshot" counts as success.
        return (j["kind"] == "snapshot" && j["name"] == name) ||
               (j["kind"] == "snapshot-failed" && j["name"] == name) || (j["kind"] == "probe" && j["id"] == id);
      },
      60s);
  if (!done || (*done)["kind"] != "snapshot") {
    last_error_ = "no picture " + name + (done ? ": " + done->dump() : "");
    return false;
  }
  return true;
}

std::optional<fs::path> RealWindow::screen(const std::string& name, const std::string& window) {
  const std::string id = send_probe({{"window", window}, {"screen", name}});
  auto done = wait_trace([&](const json& j) { return (j["kind"] == "screen" || j["kind"] == "probe") && j["id"] == id; }, 60s);
  if (!done || (*done)["kind"] != "screen") {
    last_error_ = "no picture " + name + (done ? ": " + done->dump() : "");
    return std::nullopt;
  }
  return fs::path((*done)["path"].get<std::string>());
}

bool RealWindow::click(const std::string& selector) {
  auto at = js("const el = document.querySelector(" + js_string(selector) +
               ");\nif (!el) return null;\nel.scrollIntoView({ block: 'center' });\n"
               "const r = el.getBoundingClientRect();\n"
               "return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };");
  // A null value means the selector matched nothing. A missing value keeps the reason js() already
  // stored.
  if (!at || !at->is_object()) {
    if (at) last_error_ = "nothing matches " + selector;
    return false;
  }
  // The coordinates are the element's centre in the page's viewport after scrolling, and they are
  // given relative to the main X window.
  tool("xdotool", {"mousemove", "--window", main_window_, std::to_string((*at)["x"].get<int>()),
                   std::to_string((*at)["y"].get<int>()), "click", "1"});
  return true;
}

void RealWindow::type(const std::string& text) { tool("xdotool", {"type", "--delay", "25", "--", text}); }

void RealWindow::key(const std::string& keys) { tool("xdotool", {"key", keys}); }

std::string RealWindow::x_window(const std::string& title) {
  // The title is anchored at both ends, so only an exact match is found. When several windows
  // match, the first id is used.
  std::string ids = tool("xdotool", {"search", "--name", "^" + title + "$"});
  return ids.substr(0, ids.find('\n'));
}

std::string RealWindow::tool(const std::string& program, std::vector<std::string> args) {
  process::Invocation s{program, std::move(args)};
  // Tools get DesktopEnv's environment for this home, not the application's own entries.
  s.env = env_.child_env(home_.string());
  auto r = process::run(s, 60s);
  // A failed run returns "" just like a run with no output, so callers cannot tell the two apart.
  return r ? r->out : std::string();
}

std::string RealWindow::diagnosis() {
  std::string out = "last error: " + last_error_ + "\n";
  if (auto shown = js("return document.querySelector('#messages')?.innerHTML.slice(-3000) ?? null;", "main", 10s))
    out += "messages: " + shown->dump() + "\n";
  // Command "call" entries are left out to keep the report readable.
  for (const json& j : trace())
    if (j["kind"] != "call") out += j.dump().substr(0, 400) + "\n";
  if (child_) {
    auto ended = child_->wait_for(0ms);
    if (!ended) out += "the application's state is unknown: " + ended.error().message + "\n";
    else if (ended->has_value())
      out += "the application ended: exit code " + std::to_string((*ended)->exit_code) + ", signal " +
             std::to_string((*ended)->signal) + "\n";
  }
  {
    std::ifstream err(home_ / "stderr.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    // Only the tail is kept: 10000 bytes of stderr become the last 4000.
    if (text.size() > 4000) text = text.substr(text.size() - 4000);
    if (!text.empty()) out += "its standard error:\n" + text + "\n";
  }
  std::ifstream log(home_ / ".novra-agents" / "logs" / "app.log");
  for (std::string line; std::getline(log, line);) out += line + "\n";
  return out;
}

}  // namespace novra::test
