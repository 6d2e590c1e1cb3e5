// The speech commands as the command table calls them: the bodies of
// transcribe.hpp and tts.hpp with their results in the window's JSON forms.
#pragma once

#include <optional>
#include <string>

#include "commands/binding.hpp"

namespace novra::speech {

commands::Reply transcribe_command(const std::string& audio_base64, const std::string& mime,
                                   const std::optional<std::string>& prompt);
commands::Reply tts_speak_command(const std::string& agent_id, const std::string& text);
commands::Reply tts_voices_command();
commands::Reply get_agent_voice_command(const std::string& agent_id);
commands::Reply set_agent_voice_command(const std::string& agent_id, const std::string& voice);

}  // namespace novra::speech
