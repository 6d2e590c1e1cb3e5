// A stand-in for the whisper recogniser `whisper-cli`, built as
// build/test-bin/whisper-cli. It checks its command line and input the way
// the real program would refuse them, and writes a chosen text instead of
// recognising speech.
//
// Accepted arguments (anything else: "unknown argument", exit 2):
//   -m MODEL        required; must be a readable file ("failed to load model", exit 3)
//   -l LANG  -of BASE  --prompt TEXT  -vm FILE  -vsd MS  -vp MS  -vt THRESHOLD
//   -nt  -otxt  -ng  --vad (needs -vm naming a readable file, else exit 3)
//   one input file: must be a 16-bit PCM WAV of 16000 Hz, one channel
//   ("input must be 16 kHz mono WAV", exit 4)
// With -otxt it writes BASE + ".txt" holding " " + text + "\n".
//
// Next to the program as started (the folder of argv[0], so a link in a
// resource folder works):
//   whisper-cli.scenario.json  {"text": "...", "exit": 0, "write": true}
//     text: what was "recognised" (default "распознанный текст"); exit: the
//     exit code after a successful check; write: false leaves no text file.
//   whisper-cli.calls.jsonl    one line per start:
//     {"args": [...], "audio": {"rate", "channels", "frames"}} (audio when read)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

bool readable_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct WavInfo {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;
  std::uint32_t format = 0;
  std::uint64_t frames = 0;
};

// Walks the RIFF chunks; false when this is no WAV file.
bool read_wav(const std::string& data, WavInfo& info) {
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return false;
  bool have_fmt = false;
  std::size_t at = 12;
  while (at + 8 <= data.size()) {
    std::string id = data.substr(at, 4);
    std::uint64_t size = le(data, at + 4, 4);
    std::size_t body = at + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= data.size()) {
      info.format = le(data, body, 2);
      info.channels = le(data, body + 2, 2);
      info.rate = le(data, body + 4, 4);
      info.bits = le(data, body + 14, 2);
      have_fmt = true;
    } else if (id == "data" && have_fmt) {
      // ffmpeg writing to a pipe leaves the size unknown (0xFFFFFFFF).
      std::uint64_t bytes = std::min<std::uint64_t>(size, data.size() - body);
      std::uint64_t frame = std::uint64_t{info.channels} * (info.bits / 8);
      info.frames = frame ? bytes / frame : 0;
      return true;
    }
    at = body + size + (size & 1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self(argv[0]);
  fs::path home = self.has_parent_path() ? self.parent_path() : fs::read_symlink("/proc/self/exe").parent_path();

  json call;
  call["args"] = json::array();
  for (int i = 1; i < argc; ++i) call["args"].push_back(argv[i]);
  auto record = [&] {
    std::ofstream log(home / "whisper-cli.calls.jsonl", std::ios::app);
    log << call.dump() << "\n";
  };

  json scenario = json::object();
  bool ok = false;
  std::string scenario_text = slurp(home / "whisper-cli.scenario.json", ok);
  if (ok) scenario = json::parse(scenario_text, nullptr, false);
  if (!scenario.is_object()) scenario = json::object();

  static const std::set<std::string> with_value = {"-m", "-l", "-of", "--prompt", "-vm", "-vsd", "-vp", "-vt"};
  static const std::set<std::string> flags = {"-nt", "-otxt", "-ng", "--vad"};
  std::map<std::string, std::string> values;
  std::set<std::string> set_flags;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (with_value.contains(a)) {
      if (i + 1 >= argc) {
        record();
        std::cerr << "error: missing value for " << a << "\n";
        return 2;
      }
      values[a] = argv[++i];
    } else if (flags.contains(a)) {
      set_flags.insert(a);
    } else if (!a.empty() && a[0] == '-') {
      record();
      std::cerr << "error: unknown argument: " << a << "\n";
      return 2;
    } else {
      inputs.push_back(a);
    }
  }

  if (!values.contains("-m") || !readable_file(values["-m"])) {
    record();
    std::cerr << "error: failed to load model '" << values["-m"] << "'\n";
    return 3;
  }
  if (set_flags.contains("--vad") && (!values.contains("-vm") || !readable_file(values["-vm"]))) {
    record();
    std::cerr << "error: failed to load VAD model\n";
    return 3;
  }
  if (inputs.size() != 1) {
    record();
    std::cerr << "error: expected one input file\n";
    return 2;
  }
  std::string audio = slurp(inputs[0], ok);
  WavInfo wav;
  if (ok && read_wav(audio, wav))
    call["audio"] = {{"rate", wav.rate}, {"channels", wav.channels}, {"frames", wav.frames}};
  record();
  if (!ok || wav.format != 1 || wav.bits != 16 || wav.rate != 16000 || wav.channels != 1) {
    std::cerr << "error: input must be 16 kHz mono WAV: " << inputs[0] << "\n";
    return 4;
  }

  std::string text = scenario.value("text", std::string("распознанный текст"));
  if (set_flags.contains("-otxt") && scenario.value("write", true)) {
    std::string base = values.contains("-of") ? values["-of"] : inputs[0];
    std::ofstream out(base + ".txt", std::ios::binary);
    out << " " << text << "\n";
    if (!out) return 5;
  }
  std::cout << "[00:00:00.000 --> 00:00:01.000]  " << text << "\n";
  return scenario.value("exit", 0);
}
