// Lays out a speech resource folder with the stand-in recogniser and voice
// engine, for tests that start the harness from another language:
//
//   build/test-bin/speech_resources DIR [--text TEXT] [--vad]
//   NOVRA_RESOURCE_DIR=DIR build/novra-harness --serve 0
//
// `transcribe` then converts the recording with the system's ffmpeg and
// answers TEXT (default "распознанный текст"); `tts_speak` answers a WAV
// file of a tone. See tests/support/speech_rig.hpp.
#include <iostream>
#include <string>

#include "support/speech_rig.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: speech_resources DIR [--text TEXT] [--vad]\n";
    return 2;
  }
  novra::test::SpeechResourceOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--text" && i + 1 < argc) {
      options.text = argv[++i];
    } else if (a == "--vad") {
      options.vad_model = true;
    } else {
      std::cerr << "speech_resources: unknown argument " << a << "\n";
      return 2;
    }
  }
  try {
    novra::test::SpeechResources resources(std::filesystem::absolute(argv[1]), options);
  } catch (const std::exception& e) {
    std::cerr << "speech_resources: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
