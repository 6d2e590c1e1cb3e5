// File and speech commands.
#include "commands/raw_file_request.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "files/send_file.hpp"

namespace novra::commands {

namespace {

using AttachmentArg = model::Attachment;

// The front end may read files of the store up to this size; sending files
// to agents allows more.
constexpr std::uint64_t kReadFileLimit = 64ull * 1024 * 1024;

// There is no system share sheet on this platform: the front end then
// reveals the file instead.
Reply share_native(platform::Shell&, const std::string&) { return fail("native-share-unsupported"); }

// The answer of a file delivery is already compact JSON text.
Reply sent_reply(Result<std::string> r) {
  if (!r) return fail(r.error());
  return JsonText{std::move(*r)};
}

}  // namespace

std::vector<Command> file_commands() {
  using enum Mode;
  return {
      row("attach_file_from_path", Async, {"path"}, [](Text) { return not_available(); }),
      row("call_debug_log", InDispatcher, {"line"}, [](Text) { return not_available(); }),
      row("copy_text_cmd", Sync, {"text"}, [](Text) { return not_available(); }),
      row("delete_file", Sync, {"path"}, [](Text) { return not_available(); }),
      row("export_chat", Sync, {"name", "html"}, [](Text, Text) { return not_available(); }),
      row("get_agent_voice", Sync, {"agentId"}, [](Text) { return not_available(); }),
      row("list_files", Sync, {}, [] { return not_available(); }),
      row("open_path_cmd", Sync, {"path"}, [](Text) { return not_available(); }),
      row("open_url_cmd", Sync, {"url"}, [](Text) { return not_available(); }),
      row("read_file_base64", Sync, {"path"}, [](Text) {
        (void)kReadFileLimit;
        return not_available();
      }),
      row("remove_agent_avatar", Async, {"agentId"}, [](Text) { return not_available(); }),
      row("reveal_file", Sync, {"path"}, [](Text) { return not_available(); }),
      row("save_file", Async, {"dataBase64", "name"}, [](Text, Text) { return not_available(); }),
      row("save_file_raw", Async, {}, [](const Request& request) -> Reply {
        std::string name = TRY(raw_upload_file_name(request));
        (void)name;
        return not_available();
      }),
      row("save_to_downloads", Async, {"path", "name"}, [](Text, OptText) { return not_available(); }),
      row("send_file_to_agent", Async, {"agentId", "attachment", "message", "topic", "clientMsgId"},
          [](Text agent, AttachmentArg file, Text text, OptText topic, OptText mid) {
            return sent_reply(files::send_file_to_agent(agent, file, text, topic, mid));
          }),
      row("send_files_to_agent", Async, {"agentId", "attachments", "message", "topic", "clientMsgId"},
          [](Text agent, std::vector<AttachmentArg> list, Text text, OptText topic, OptText mid) {
            return sent_reply(files::send_files_to_agent({agent, std::move(list), text, topic, mid}));
          }),
      row("set_agent_avatar", Async, {"agentId", "filename", "dataBase64"},
          [](Text, Text, Text) { return not_available(); }),
      row("set_agent_voice", Async, {"agentId", "voice"}, [](Text, Text) { return not_available(); }),
      row("share_file_native", Sync, {"path"}, [](App app, Text path) { return share_native(app, path); }),
      row("share_text_native", Sync, {"text"}, [](App app, Text text) { return share_native(app, text); }),
      row("transcribe", Async, {"audioBase64", "mime", "prompt"},
          [](App, Text, Text, OptText) { return not_available(); }),
      row("tts_speak", Async, {"agentId", "text"}, [](App, Text, Text) { return not_available(); }),
      row("tts_voices", Sync, {}, [](App) { return not_available(); }),
  };
}

}  // namespace novra::commands
