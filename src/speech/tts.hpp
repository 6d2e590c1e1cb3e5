// Text-to-speech: an agent's reply becomes a sound file the window plays,
// from the cloud voice service (through curl) when it is configured, else
// from the piper engine of the resource folder; and the per-agent piper
// voice.
//
// What callers can rely on:
// - A failure of the cloud service never reaches the window: it is logged
//   ("tts") and piper speaks instead.
// - Spoken files stay in files/ as "tts-<stamp>.mp3|.wav" for the window to
//   read; each call first removes those older than five minutes.
// - Settings are read afresh on every call; the voice choice is stored in
//   config.json under "voices".
// - Log lines name the agent and the voice, never the text or the address.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace novra::speech {

// The piper voices the application chooses from, in catalogue order.
inline constexpr std::array<std::string_view, 2> kBuiltinVoices = {"ru_RU-denis-medium", "ru_RU-dmitri-medium"};

// Spoken files older than this are swept.
inline constexpr int kSpokenFileMaxAgeSeconds = 300;

// The voice piper uses for an agent: the stored choice when it is a
// catalogue voice, else one fixed by the agent id (a 31-multiplier hash of
// its bytes, modulo the catalogue size), so every agent keeps its voice.
std::string tts_voice_catalog(std::string_view agent_id);

// The catalogue voice that the agent id alone gives.
std::string_view hashed_voice(std::string_view agent_id);

// The `tts_speak` command: the full path of the produced file. Errors:
// files/ unavailable, "Голосовой синтез: piper.exe или ONNX-модели не
// найдены в ресурсах приложения. Переустановите NOVRA Raveve.",
// "Не удалось запустить piper: {}", "piper завис: {}".
Result<std::string> tts_speak(std::string_view text, std::string_view agent_id);

// The `tts_voices` command: names of the installed voice models (files
// "*.onnx" of the piper folder's "voices"), sorted by bytes; empty when
// there is no such folder. Error: the text of `resource_dir`.
Result<std::vector<std::string>> tts_voices();

// The `get_agent_voice` command: {"override": stored catalogue choice or "",
// "resolved": the voice used}.
struct AgentVoice {
  std::string override_voice;
  std::string resolved;
};
AgentVoice get_agent_voice(std::string_view agent_id);

// The `set_agent_voice` command: stores a catalogue voice for the agent, or
// removes its choice when `voice` is empty. Errors: "Неизвестный голос '{}'.
// Доступные: {}", the texts of saving config.json.
Status set_agent_voice(std::string_view agent_id, std::string_view voice);

// Removes "tts-*.wav" and "tts-*.mp3" files of `folder` last modified more
// than `max_age_seconds` ago. Never fails.
void sweep_spoken_files(const std::filesystem::path& folder, int max_age_seconds = kSpokenFileMaxAgeSeconds);

}  // namespace novra::speech
