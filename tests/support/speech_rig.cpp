/*
 * Lays out a speech resource folder for tests and sets environment variables for a scope. The
 * constructor creates both resource folders, links programs from NOVRA_TEST_BIN_DIR, writes small
 * text files as models and voice configs, and links or creates espeak data. The scenario methods
 * then write the JSON the linked programs read, and the call methods read back the JSON lines they
 * append. ScopedEnv saves a variable's old value when built and restores or unsets it when
 * destroyed.
 */
#include "support/speech_rig.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace novra::test {

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Whatever is at `at` is removed first, ignoring errors, because create_symlink fails on an
// existing path; this lets the constructor run again on the same root.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_symlink(target, at);
}

// Each non-empty line is parsed without exceptions, so a malformed line becomes a discarded json
// value and the read goes on; a missing file gives an empty vector.
std::vector<nlohmann::json> read_lines(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

// Debian's espeak-ng-data package puts the phoneme data here.
fs::path system_espeak_data() {
  // The first existing directory in this order wins; an empty path comes back when none exists.
  for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/espeak-ng-data", "/usr/lib/aarch64-linux-gnu/espeak-ng-data",
                                "/usr/share/espeak-ng-data"}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace

SpeechResources::SpeechResources(fs::path root, const SpeechResourceOptions& options) : root_(std::move(root)) {
  const fs::path bin = NOVRA_TEST_BIN_DIR;
  fs::create_directories(whisper_dir());
  fs::create_directories(piper_dir());
  if (options.whisper) link(bin / "whisper-cli", whisper_dir() / "whisper-cli");
  if (options.small_model) put(whisper_dir() / "ggml-small-q5_1.bin", "stand-in small model\n");
  if (options.vad_model) put(whisper_dir() / "ggml-silero-v6.2.0.bin", "stand-in voice-activity model\n");
  if (options.text) whisper_scenario({{"text", *options.text}});
  if (options.piper) link(bin / "piper", piper_dir() / "piper");
  for (const auto& voice : options.voices) {
    put(piper_dir() / "voices" / (voice + ".onnx"), "stand-in voice model\n");
    put(piper_dir() / "voices" / (voice + ".onnx.json"),
        R"({"audio": {"sample_rate": 22050}, "espeak": {"voice": "ru"}, "language": {"code": "ru_RU"}})");
  }
  if (options.espeak_data) {
    fs::path data = system_espeak_data();
    // Without system data an empty folder is made, so the layout still has the path.
    if (!data.empty())
      link(data, piper_dir() / "espeak-ng-data");
    else
      fs::create_directories(piper_dir() / "espeak-ng-data");
  }
}

void SpeechResources::whisper_scenario(const nlohmann::json& scenario) const {
  put(whisper_dir() / "whisper-cli.scenario.json", scenario.dump());
}

void SpeechResources::piper_scenario(const nlohmann::json& scenario) const {
  put(piper_dir() / "piper.scenario.json", scenario.dump());
}

std::vector<nlohmann::json> SpeechResources::whisper_calls() const {
  return read_lines(whisper_dir() / "whisper-cli.calls.jsonl");
}

std::vector<nlohmann::json> SpeechResources::piper_calls() const {
  return read_lines(piper_dir() / "piper.calls.jsonl");
}

// The old value is captured before the change, so the destructor puts back exactly what was there.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace novra::test
