/*
 * Speaks text for an agent and keeps a voice for each agent. tts_speak first sweeps old spoken
 * files and names an mp3 and a wav from one stem. When the configuration selects the cloud engine,
 * it tries the cloud service through curl. Otherwise, or after any cloud failure, it runs the
 * bundled piper. The voice comes from tts_voice_catalog: a stored choice still in kBuiltinVoices,
 * or else one picked by hashing the agent id. Choices live in the configuration's voices map and
 * are changed by set_agent_voice.
 */
#include "speech/tts.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "files/store.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"
#include "shell/helpers.hpp"
#include "speech/programs.hpp"
#include "speech/run.hpp"
#include "speech/stamp.hpp"

namespace novra::speech {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEngineMissing =
    "Голосовой синтез: piper.exe или ONNX-модели не найдены в ресурсах приложения. Переустановите NOVRA Raveve.";

bool in_catalogue(std::string_view voice) {
  // A linear search with exact comparison.
  return std::find(kBuiltinVoices.begin(), kBuiltinVoices.end(), voice) != kBuiltinVoices.end();
}

bool exists_any_kind(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// An exit as the log has always written it: "Some(22)", or "None" when a
// signal ended the program.
std::string exit_for_log(const Ran& ran) {
  // When a signal is set, "None" is logged even though exit_code holds a value.
  return ran.signal != 0 ? std::string("None") : "Some(" + std::to_string(ran.exit_code) + ")";
}

std::string stored_choice(std::string_view agent_id) {
  model::Config config = get_config();
  auto it = config.voices.find(std::string(agent_id));
  // A stored name no longer in the catalogue counts as no choice, so the hashed voice takes over.
  if (it == config.voices.end() || !in_catalogue(it->second)) return {};
  return it->second;
}

// The cloud voice service: the path of the MP3 it answered, or nothing
// after logging why piper has to speak instead.
std::optional<std::string> speak_in_cloud(const model::Config& config, std::string_view address,
                                          std::string_view text, std::string_view agent_id, const fs::path& mp3) {
  nlohmann::json body = nlohmann::json::object();  // keys in byte order
  body["agentId"] = std::string(agent_id);
  body["text"] = std::string(text);
  // voiceId is sent only when the configuration maps this agent to one.
  if (auto it = config.elevenVoices.find(std::string(agent_id)); it != config.elevenVoices.end())
    body["voiceId"] = it->second;
  // The replace handler substitutes invalid UTF-8 in the text so that dump does not throw.
  std::string body_text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // curl bounds the exchange itself and turns an HTTP error into exit 22.
  // The address goes in as the value of --url: a setting that begins with
  // "-" must not become an option of curl.
  process::Invocation plan = quiet("curl", {"-sS", "--fail", "--connect-timeout", "8", "--max-time", "30", "-X", "POST",
                                            "-H", "Content-Type: application/json", "--data-binary", body_text,
                                            "-o", mp3.string(), "--url", std::string(address)});
  std::error_code ec;
  auto ran = run_to_end(std::move(plan));
  if (!ran) {
    // The output file is removed on every failing path, so a partial download never reaches the
    // caller.
    fs::remove(mp3, ec);
    app_log("tts", "elevenlabs curl error '" + ran.error().text + "' -> fallback agent=" + std::string(agent_id));
    return std::nullopt;
  }
  if (ran->exit_code != 0) {
    fs::remove(mp3, ec);
    app_log("tts", "elevenlabs fail code=" + exit_for_log(*ran) + " -> fallback agent=" + std::string(agent_id));
    return std::nullopt;
  }
  auto size = fs::file_size(mp3, ec);
  // Even with a successful exit, an empty file or one whose size cannot be read counts as failure.
  if (!ec && size > 0) {
    app_log("tts", "elevenlabs ok agent=" + std::string(agent_id));
    return path_text(mp3);
  }
  fs::remove(mp3, ec);
  app_log("tts", "elevenlabs пустой ответ -> fallback agent=" + std::string(agent_id));
  return std::nullopt;
}

Result<std::string> speak_with_piper(std::string_view text, std::string_view agent_id, const fs::path& wav) {
  auto folder = resource_dir();
  // A resource folder that cannot be found gets the same message as missing files.
  if (!folder) return fail(kEngineMissing);
  // The configuration is read again here to resolve the agent's voice.
  const std::string voice = tts_voice_catalog(agent_id);
  const fs::path program = *folder / kPiperProgram;
  const fs::path model = *folder / "voices" / (voice + ".onnx");
  const fs::path settings = *folder / "voices" / (voice + ".onnx.json");
  const fs::path phonemes = *folder / "espeak-ng-data";
  // All four must exist: the program, the voice model, its settings file and the phoneme data
  // folder.
  for (const auto& needed : {program, model, settings, phonemes})
    if (!exists_any_kind(needed)) return fail(kEngineMissing);

  process::Invocation plan = quiet(program.string(), {"--model", model.string(), "--config", settings.string(),
                                                      "--espeak_data", phonemes.string(), "--output_file", wav.string()});
  // The text goes in whole and unchanged: no line break is added.
  auto ran = run_to_end(std::move(plan), std::string(text));
  // A start failure and a failed wait get different messages.
  if (!ran && ran.error().kind == RunFailure::Kind::start) return fail("Не удалось запустить piper: " + ran.error().text);
  if (!ran) return fail("piper завис: " + ran.error().text);
  // Success needs both exit 0 and an existing output file. Anything else is logged and reported
  // with the engine-missing message.
  if (ran->exit_code == 0 && exists_any_kind(wav)) {
    app_log("tts", "piper ok agent=" + std::string(agent_id) + " voice=" + voice);
    return path_text(wav);
  }
  app_log("tts", "piper exit=" + exit_for_log(*ran) + " agent=" + std::string(agent_id));
  return fail(kEngineMissing);
}

}  // namespace

std::string_view hashed_voice(std::string_view agent_id) {
  std::uint64_t h = 0;
  // Unsigned arithmetic wraps modulo 2 to the 64th. For "ab" the steps give 97, then 97*31+98 =
  // 3105; with two voices, 3105 % 2 = 1 picks the second. An empty id gives 0 and the first voice.
  for (unsigned char b : agent_id) h = h * 31 + b;
  return kBuiltinVoices[h % kBuiltinVoices.size()];
}

std::string tts_voice_catalog(std::string_view agent_id) {
  std::string chosen = stored_choice(agent_id);
  // With no stored choice, the same agent gets the same voice as long as the catalogue is
  // unchanged.
  if (!chosen.empty()) return chosen;
  return std::string(hashed_voice(agent_id));
}

void sweep_spoken_files(const fs::path& folder, int max_age_seconds) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // An error opening or advancing the listing ends the sweep quietly.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = lossy_utf8(it->path().filename().string());
    // Only names shaped like this code's own outputs are touched: tts- followed by .wav or .mp3.
    if (!name.starts_with("tts-") || !(name.ends_with(".wav") || name.ends_with(".mp3"))) continue;
    std::error_code time_ec;
    auto modified = fs::last_write_time(it->path(), time_ec);
    // A file dated in the future is kept, because its age would be negative.
    if (time_ec || modified > now) continue;
    if (now - modified > std::chrono::seconds(max_age_seconds)) {
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
    }
  }
}

Result<std::string> tts_speak(std::string_view text, std::string_view agent_id) {
  fs::path files = TRY(files::files_dir());
  // The sweep runs before the new names exist, so it never removes this call's own output.
  sweep_spoken_files(files);
  const std::string stem = "tts-" + unique_file_stem();
  const fs::path mp3 = files / (stem + ".mp3");
  const fs::path wav = files / (stem + ".wav");

  model::Config config = get_config();
  std::string_view address = model::trim_unicode(config.ttsBridgeUrl);
  // The address is trimmed first; a cloud engine setting with a blank address goes straight to
  // piper.
  if (config.ttsEngine == "elevenlabs" && !address.empty()) {
    // When the cloud fails, its mp3 has already been removed, and piper writes the wav of the same
    // stem.
    if (auto spoken = speak_in_cloud(config, address, text, agent_id, mp3)) return *spoken;
  }
  return speak_with_piper(text, agent_id, wav);
}

Result<std::vector<std::string>> tts_voices() {
  fs::path folder = TRY(resource_dir());
  std::vector<std::string> names;
  // A missing or unreadable voices folder gives an empty list, not an error.
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder / "voices", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = lossy_utf8(it->path().filename().string());
    // Settings files end in .onnx.json and are skipped here; every trailing .onnx is then
    // stripped, so "a.onnx.onnx" gives "a".
    if (!name.ends_with(".onnx")) continue;
    while (name.ends_with(".onnx")) name.resize(name.size() - 5);
    names.push_back(std::move(name));
  }
  // Sorted, so the list comes out in byte order whatever order the folder listing had.
  std::sort(names.begin(), names.end());
  return names;
}

AgentVoice get_agent_voice(std::string_view agent_id) {
  return {stored_choice(agent_id), tts_voice_catalog(agent_id)};
}

Status set_agent_voice(std::string_view agent_id, std::string_view voice) {
  // An empty voice means clearing the override and is always accepted.
  if (!voice.empty() && !in_catalogue(voice))
    return fail("Неизвестный голос '" + std::string(voice) + "'. Доступные: " + std::string(kBuiltinVoices[0]) + ", " + std::string(kBuiltinVoices[1]));
  // Erasing an agent that has no entry leaves the map unchanged.
  TRY_STATUS(update_config([&](model::Config& config) {
    if (voice.empty())
      config.voices.erase(std::string(agent_id));
    else
      config.voices[std::string(agent_id)] = std::string(voice);
  }));
  app_log("tts", "voice override updated");
  return {};
}

}  // namespace novra::speech
