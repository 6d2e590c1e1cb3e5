/*
 * Adapts the speech functions to command replies. Each command calls its function from
 * transcribe.hpp or tts.hpp. A failure becomes a failed reply, and a value becomes its JSON text.
 */
#include "speech/speech_commands.hpp"

#include "speech/transcribe.hpp"
#include "speech/tts.hpp"

namespace novra::speech {

using commands::Json;
using commands::json_text;
using commands::Reply;

namespace {

Reply text_reply(const Result<std::string>& text) {
  // The error text passes through unchanged; a successful result becomes a JSON string.
  if (!text) return fail(text.error());
  return json_text(Json(*text));
}

}  // namespace

Reply transcribe_command(const std::string& audio_base64, const std::string& mime,
                         const std::optional<std::string>& prompt) {
  return text_reply(transcribe(audio_base64, mime, prompt));
}

Reply tts_speak_command(const std::string& agent_id, const std::string& text) {
  return text_reply(tts_speak(text, agent_id));
}

Reply tts_voices_command() {
  auto voices = tts_voices();
  if (!voices) return fail(voices.error());
  return json_text(Json(*voices));
}

Reply get_agent_voice_command(const std::string& agent_id) {
  // override is empty when no valid choice is stored; resolved always names the voice that would
  // be used.
  AgentVoice voice = get_agent_voice(agent_id);
  // The keys happen to be in byte order, which free objects keep.
  return json_text(Json{{"override", voice.override_voice}, {"resolved", voice.resolved}});
}

Reply set_agent_voice_command(const std::string& agent_id, const std::string& voice) {
  // A configuration error is returned as it is; success answers null.
  TRY_STATUS(set_agent_voice(agent_id, voice));
  return commands::json_null();
}

}  // namespace novra::speech
