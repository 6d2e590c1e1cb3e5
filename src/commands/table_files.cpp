// File and speech commands.
#include "commands/raw_file_request.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "files/avatars.hpp"
#include "files/call_debug_log.hpp"
#include "files/desktop.hpp"
#include "files/send_file.hpp"
#include "files/store_commands.hpp"
#include "speech/transcribe.hpp"
#include "speech/tts.hpp"

namespace novra::commands {

namespace {

using AttachmentArg = model::Attachment;

// A failed listing passes its error through unchanged; otherwise the entries are serialized once
// into the reply's JSON text.
Reply file_list_reply(const Result<std::vector<model::FileEntry>>& list) {
  if (!list) return fail(list.error());
  return JsonText{model::serialize_file_entry_list(*list)};
}

// Base64 needs no escaping: the JSON string is built directly rather than
// through a JSON value, which would copy up to 85 MB once more.
Reply base64_reply(Result<std::string> text) {
  if (!text) return fail(text.error());
  // The result is a JSON string literal: text QUJD becomes "QUJD". Moving the string into the
  // concatenation avoids one more copy of a large payload.
  return JsonText{"\"" + std::move(*text) + "\""};
}

// There is no system share sheet on this platform: the front end then
// reveals the file instead.
Reply share_native(platform::Shell&, const std::string&) { return fail("native-share-unsupported"); }

// The answer of a file delivery is already compact JSON text.
Reply sent_reply(Result<std::string> r) {
  if (!r) return fail(r.error());
  return JsonText{std::move(*r)};
}

// The reply is an object with two members: the agent's stored override voice and the resolved
// voice returned by get_agent_voice.
Reply agent_voice_reply(const speech::AgentVoice& voice) {
  // The keys happen to be in byte order, which free objects keep.
  return json_text(Json{{"override", voice.override_voice}, {"resolved", voice.resolved}});
}

}  // namespace

// Builds the file and speech rows of the command table. Each row gives a command name, its mode
// and its argument names, listed in the same order as the lambda's parameters that follow any App
// parameter.
std::vector<Command> file_commands() {
  using enum Mode;
  // call_debug_log is the only InDispatcher row here; its lambda uses the comma operator, so the
  // log call runs and the row then answers JSON null. Both share_*_native rows always fail with
  // "native-share-unsupported".
  return {
      row("attach_file_from_path", Async, {"path"}, [](Text path) { return files::attach_file_from_path(path); }),
      row("call_debug_log", InDispatcher, {"line"}, [](Text line) { return files::call_debug_log(line), json_null(); }),
      row("copy_text_cmd", Sync, {"text"}, [](App app, Text text) { return files::copy_text_cmd(app, text); }),
      row("delete_file", Sync, {"path"}, [](Text path) { return files::delete_file(path); }),
      row("export_chat", Sync, {"name", "html"}, [](Text name, Text html) { return files::export_chat(name, html); }),
      row("get_agent_voice", Sync, {"agentId"}, [](Text agent) { return agent_voice_reply(speech::get_agent_voice(agent)); }),
      row("list_files", Sync, {}, [] { return file_list_reply(files::list_files()); }),
      row("open_path_cmd", Sync, {"path"}, [](App app, Text path) { return files::open_path_cmd(app, path); }),
      row("open_url_cmd", Sync, {"url"}, [](App app, Text url) { return files::open_url_cmd(app, url); }),
      row("read_file_base64", Sync, {"path"}, [](Text path) { return base64_reply(files::read_file_base64_command(path)); }),
      row("remove_agent_avatar", Async, {"agentId"}, [](Text id) { return files::remove_agent_avatar(id); }),
      row("reveal_file", Sync, {"path"}, [](App app, Text path) { return files::reveal_file(app, path); }),
      row("save_file", Async, {"dataBase64", "name"}, [](Text data, Text name) { return files::save_file(data, name); }),
      row("save_file_raw", Async, {}, [](const Request& request) -> Reply {
        // save_file_raw lists no named arguments: the file name comes from the raw request, and
        // TRY returns a failure from raw_upload_file_name as the reply before the bytes are used.
        std::string name = TRY(raw_upload_file_name(request));
        // The request's raw bytes are handed on directly, with none of the base64 decoding that
        // save_file's text argument would need.
        return to_reply(files::save_file_raw(*request.bytes, name));
      }),
      row("save_to_downloads", Async, {"path", "name"}, [](Text path, OptText name) { return files::save_to_downloads(path, name); }),
      row("send_file_to_agent", Async, {"agentId", "attachment", "message", "topic", "clientMsgId"},
          [](Text agent, AttachmentArg file, Text text, OptText topic, OptText mid) {
            // sent_reply passes the delivery's JSON text on as the reply, or its error.
            return sent_reply(files::send_file_to_agent(agent, file, text, topic, mid));
          }),
      row("send_files_to_agent", Async, {"agentId", "attachments", "message", "topic", "clientMsgId"},
          [](Text agent, std::vector<AttachmentArg> list, Text text, OptText topic, OptText mid) {
            // The plural form packs its arguments into one aggregate, moving the attachment list
            // into it rather than copying it.
            return sent_reply(files::send_files_to_agent({agent, std::move(list), text, topic, mid}));
          }),
      row("set_agent_avatar", Async, {"agentId", "filename", "dataBase64"},
          [](Text id, Text filename, Text data) { return files::set_agent_avatar(id, filename, data); }),
      row("set_agent_voice", Async, {"agentId", "voice"},
          [](Text agent, Text voice) { return speech::set_agent_voice(agent, voice); }),
      row("share_file_native", Sync, {"path"}, [](App app, Text path) { return share_native(app, path); }),
      row("share_text_native", Sync, {"text"}, [](App app, Text text) { return share_native(app, text); }),
      row("transcribe", Async, {"audioBase64", "mime", "prompt"},
          [](App, Text audio, Text mime, OptText prompt) { return speech::transcribe(audio, mime, prompt); }),
      row("tts_speak", Async, {"agentId", "text"},
          [](App, Text agent, Text text) { return speech::tts_speak(text, agent); }),
      row("tts_voices", Sync, {}, [](App) { return speech::tts_voices(); }),
  };
}

}  // namespace novra::commands
