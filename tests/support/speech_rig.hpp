// A resource folder for speech tests: the layout the application looks for
// (resources/whisper and resources/piper) with the stand-in programs of
// build/test-bin linked in, placeholder models, and the scenario and call
// files of the stand-ins (see tests/support/programs/whisper-cli.cpp and
// piper.cpp). ffmpeg and ffprobe are the system's.
//
// Point the application at it with NOVRA_RESOURCE_DIR=<root>; the program
// build/test-bin/speech_resources lays it out for tests in other languages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace novra::test {

inline constexpr const char* kBuiltinVoices[] = {"ru_RU-denis-medium", "ru_RU-dmitri-medium"};

struct SpeechResourceOptions {
  bool whisper = true;       // the recogniser program
  bool small_model = true;   // ggml-small-q5_1.bin
  bool vad_model = false;    // ggml-silero-v6.2.0.bin
  bool piper = true;         // the voice engine program
  std::vector<std::string> voices = {kBuiltinVoices[0], kBuiltinVoices[1]};
  bool espeak_data = true;   // espeak-ng-data (the system's when installed)
  std::optional<std::string> text;  // what the recogniser answers
};

class SpeechResources {
 public:
  // Lays out the folders under `root` (created as needed).
  SpeechResources(std::filesystem::path root, const SpeechResourceOptions& options = {});

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path whisper_dir() const { return root_ / "resources" / "whisper"; }
  std::filesystem::path piper_dir() const { return root_ / "resources" / "piper"; }

  // The stand-ins' scenarios (replacing earlier ones).
  void whisper_scenario(const nlohmann::json& scenario) const;
  void piper_scenario(const nlohmann::json& scenario) const;
  // The recorded starts, oldest first.
  std::vector<nlohmann::json> whisper_calls() const;
  std::vector<nlohmann::json> piper_calls() const;

 private:
  std::filesystem::path root_;
};

// Sets an environment variable for the lifetime of the object, then puts
// the old value back (unset when there was none).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace novra::test
