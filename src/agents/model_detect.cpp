/*
 * Guesses the model of a local assistant installation from three sources, tried in order; the
 * first hit wins. They are the tail of the most recently written session file under projects/, the
 * --model option of ~/start-<name>.sh, then settings.json. An unreadable, missing, non-UTF-8 or
 * malformed source only moves the search on to the next.
 */
#include "agents/model_detect.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "model/json_reader.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"

namespace novra::agents {
namespace fs = std::filesystem;

namespace {

// Session files keep growing; the model of the latest turns is near the end.
constexpr std::uintmax_t kSessionTail = 262144;

// "a.jsonl" passes; ".jsonl" fails because its only dot is the first character; "a.jsonl.bak"
// fails because only the text after the last dot counts.
bool has_jsonl_extension(const fs::path& name) {
  auto n = name.filename().string();
  auto dot = n.rfind('.');
  return dot != std::string::npos && dot != 0 && n.substr(dot + 1) == "jsonl";
}

// Looks exactly one level below projects/. The file with the latest write time wins, and on a tie
// the first one seen stays. Entries whose type or time cannot be read are skipped.
std::optional<fs::path> newest_session_file(const fs::path& config_dir) {
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  std::error_code ec;
  // If projects/ cannot be opened, or iteration fails, the loop ends and whatever was found so far
  // is returned.
  for (fs::directory_iterator p(config_dir / "projects", ec), end; !ec && p != end; p.increment(ec)) {
    std::error_code e2;
    if (!p->is_directory(e2)) continue;
    for (fs::directory_iterator f(p->path(), e2); !e2 && f != end; f.increment(e2)) {
      if (!has_jsonl_extension(f->path())) continue;
      std::error_code e3;
      auto t = f->last_write_time(e3);
      if (e3) continue;
      if (!best || t > best_time) {
        best = f->path();
        best_time = t;
      }
    }
  }
  return best;
}

// Removes every leading and trailing quote character, matched or not: "'\"x'" becomes "x".
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return std::string(s);
}

// Words split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    // Invalid bytes are never white space, so they stay inside the current word.
    model::TextChar c = model::char_at(text, i);
    if (c.valid && model::is_unicode_space(c.code)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace

// The key must be written with no space after the colon. Every match is checked, and a later
// "claude…" value replaces an earlier one. Values with other prefixes are ignored.
std::optional<std::string> last_claude_model_in(std::string_view text) {
  static constexpr std::string_view kKey = "\"model\":\"";
  std::optional<std::string> found;
  size_t pos = 0;
  while ((pos = text.find(kKey, pos)) != std::string_view::npos) {
    size_t start = pos + kKey.size();
    size_t end = text.find('"', start);
    // A value with no closing quote ends the scan, and the last complete match is kept.
    if (end == std::string_view::npos) break;
    auto value = text.substr(start, end - start);
    if (value.starts_with("claude")) found = std::string(value);
    // The search resumes just after the key, so a key inside a skipped value is still found.
    pos = start;
  }
  return found;
}

// The first usable option wins. If "--model" is followed by a word made only of quotes, that word
// is skipped and the scan goes on to the next option.
std::optional<std::string> start_script_model(std::string_view script) {
  auto words = words_of(script);
  for (size_t i = 0; i < words.size(); ++i) {
    auto w = words[i];
    if (w == "--model" && i + 1 < words.size()) {
      auto value = strip_quotes(words[i + 1]);
      if (!value.empty()) return value;
    } else if (w.size() > 8 && w.starts_with("--model=")) {
      return strip_quotes(w.substr(8));
    }
  }
  return std::nullopt;
}

std::optional<std::string> detect_agent_model(std::string_view name, std::string_view config_dir) {
  fs::path cfg{std::string(config_dir)};

  if (auto session = newest_session_file(cfg)) {
    if (auto tail = read_file_tail(*session, kSessionTail)) {
      // A session file with no "claude…" model falls through to the start script.
      if (auto model = last_claude_model_in(lossy_utf8(*tail))) return model;
    }
  }

  auto home = home_dir();
  if (home) {
    auto script = read_file_tail(*home / ("start-" + std::string(name) + ".sh"));
    if (script && is_valid_utf8(*script)) {
      if (auto model = start_script_model(*script)) return model;
    }
  }

  if (auto settings = read_file_tail(cfg / "settings.json")) {
    auto json = model::parse_json_or_discarded(*settings);
    if (!json.is_discarded() && json.is_object()) {
      // A non-empty top-level "model" takes precedence over env.ANTHROPIC_MODEL; empty strings
      // count as absent.
      if (auto it = json.find("model"); it != json.end() && it->is_string() &&
                                        !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
      if (auto env = json.find("env"); env != json.end() && env->is_object()) {
        if (auto m = env->find("ANTHROPIC_MODEL");
            m != env->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
          return m->get<std::string>();
      }
    }
  }
  return std::nullopt;
}

}  // namespace novra::agents
