// Speech-to-text on this computer: a recording from the window becomes text
// through ffmpeg (to 16 kHz mono WAV) and the whisper recogniser of the
// resource folder. No network is involved.
//
// What callers can rely on:
// - The recording, the converted audio and the transcript live in files/
//   only while one call runs; they are removed however the call ends.
// - Two calls never share working files, even in the same millisecond.
// - Nothing is logged: the recording is the user's voice.
// - ffmpeg and the recogniser are waited for without a time limit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace novra::speech {

// The file names inside the whisper folder.
inline constexpr std::string_view kSmallModel = "ggml-small-q5_1.bin";
inline constexpr std::string_view kVadModel = "ggml-silero-v6.2.0.bin";
// The preferred model in stt/, used only when complete (its exact size).
inline constexpr std::string_view kLargeModel = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr std::uintmax_t kLargeModelBytes = 574'041'195;
// Shorter recordings hold no speech worth converting.
inline constexpr std::uintmax_t kMinRecordingBytes = 100;

// The file extension of a recording by its MIME type, compared exactly
// ("audio/webm;codecs=opus" gives "bin"; ffmpeg reads the content anyway).
std::string_view recording_extension(std::string_view mime);

// stt/ in the data folder, created. Errors: the data folder's text, or
// "Не удалось создать stt/: {cause}".
Result<std::filesystem::path> stt_dir();

// stt/ + kLargeModel when that is a regular file of exactly
// kLargeModelBytes; nothing otherwise.
std::optional<std::filesystem::path> whisper_pick_model(const std::filesystem::path& stt);

// The recogniser's arguments (model, language, text output without time
// stamps, no GPU, the voice-activity options when `vad_model` is given, the
// output base, the prompt when given, the audio last).
std::vector<std::string> whisper_arguments(const std::filesystem::path& model,
                                           const std::optional<std::filesystem::path>& vad_model,
                                           const std::filesystem::path& output_base,
                                           const std::optional<std::string>& prompt,
                                           const std::filesystem::path& audio);

// Runs the recogniser to its end: its exit code, or "Не удалось запустить
// встроенный whisper: {cause}" when it cannot be started. The voice-activity
// model is used when `vad_model` names an existing entry.
Result<int> whisper_run(const std::filesystem::path& program, const std::filesystem::path& model,
                        const std::filesystem::path& vad_model, const std::filesystem::path& output_base,
                        const std::optional<std::string>& prompt, const std::filesystem::path& audio);

// The `transcribe` command: `audio_base64` (bare Base64 or a data URL) of a
// recording of type `mime`, with an optional initial prompt (names the
// recogniser should expect). The recognised text, trimmed; may be empty.
Result<std::string> transcribe(std::string_view audio_base64, std::string_view mime,
                               const std::optional<std::string>& prompt);

}  // namespace novra::speech
