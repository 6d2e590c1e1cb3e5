// A stand-in for the piper voice engine, built as build/test-bin/piper. It
// checks its command line and files the way the real engine would refuse
// them, reads the text from standard input to its end, and writes a WAV
// file of a plain tone (60 ms per character) instead of speech.
//
// Accepted arguments (anything else: "unknown argument", exit 2):
//   --model FILE.onnx        must be a readable file (exit 3)
//   --config FILE.onnx.json  must hold a JSON object (exit 3); its
//                            "audio": {"sample_rate"} sets the rate (22050)
//   --espeak_data FOLDER     must be a folder (exit 3)
//   --output_file FILE.wav   required (exit 2)
//
// Next to the program as started (the folder of argv[0]):
//   piper.scenario.json  {"exit": 0, "write": true}: the exit code, and
//                        whether the WAV file is written
//   piper.calls.jsonl    one line per start: {"args": [...], "text": stdin}
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string slurp(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string tone_wav(std::uint32_t rate, std::size_t characters) {
  std::uint64_t frames = std::uint64_t{rate} * 60 * std::max<std::size_t>(characters, 1) / 1000;
  std::string wav = "RIFF";
  put_le(wav, static_cast<std::uint32_t>(36 + frames * 2), 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);  // PCM
  put_le(wav, 1, 2);  // mono
  put_le(wav, rate, 4);
  put_le(wav, rate * 2, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, static_cast<std::uint32_t>(frames * 2), 4);
  for (std::uint64_t i = 0; i < frames; ++i) {
    double sample = 0.2 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
    put_le(wav, static_cast<std::uint32_t>(static_cast<std::int16_t>(sample * 32767)) & 0xFFFF, 2);
  }
  return wav;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self(argv[0]);
  fs::path home = self.has_parent_path() ? self.parent_path() : fs::read_symlink("/proc/self/exe").parent_path();

  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json call;
  call["args"] = json::array();
  for (int i = 1; i < argc; ++i) call["args"].push_back(argv[i]);
  call["text"] = text;
  {
    std::ofstream log(home / "piper.calls.jsonl", std::ios::app);
    log << call.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }

  json scenario = json::object();
  bool ok = false;
  std::string scenario_text = slurp(home / "piper.scenario.json", ok);
  if (ok) scenario = json::parse(scenario_text, nullptr, false);
  if (!scenario.is_object()) scenario = json::object();

  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--model" || a == "--config" || a == "--espeak_data" || a == "--output_file") && i + 1 < argc) {
      values[a] = argv[++i];
    } else {
      std::cerr << "unknown argument: " << a << "\n";
      return 2;
    }
  }
  if (!values.contains("--output_file")) {
    std::cerr << "no --output_file\n";
    return 2;
  }
  std::error_code ec;
  if (!fs::is_regular_file(values["--model"], ec)) {
    std::cerr << "cannot load model " << values["--model"] << "\n";
    return 3;
  }
  json config = json::parse(slurp(values["--config"], ok), nullptr, false);
  if (!ok || !config.is_object()) {
    std::cerr << "cannot read voice settings " << values["--config"] << "\n";
    return 3;
  }
  if (!fs::is_directory(values["--espeak_data"], ec)) {
    std::cerr << "no espeak-ng data in " << values["--espeak_data"] << "\n";
    return 3;
  }

  std::uint32_t rate = 22050;
  if (config.contains("audio") && config["audio"].is_object())
    rate = config["audio"].value("sample_rate", rate);
  if (scenario.value("write", true)) {
    std::ofstream out(values["--output_file"], std::ios::binary);
    out << tone_wav(rate, code_points(text));
    if (!out) return 4;
  }
  return scenario.value("exit", 0);
}
