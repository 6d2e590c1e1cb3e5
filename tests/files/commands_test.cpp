// The file commands as the window calls them: arguments by key, answers in
// their JSON form.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace novra;
using novra::test::read_file;
using novra::test::write_file;

namespace {

class FileCommands : public novra::test::TempHomeTest {
 protected:
  // Runs one command through the dispatcher and waits up to 30 seconds for its answer. On timeout
  // it returns a failed answer with the text "<no answer>", so the test fails instead of hanging.
  commands::Answer call(const std::string& name, json args, std::optional<std::string> bytes = std::nullopt,
                        commands::Headers headers = {}) {
    std::promise<commands::Answer> answer;
    commands::Call c;
    c.name = name;
    c.args = std::move(args);
    c.bytes = std::move(bytes);
    c.headers = std::move(headers);
    c.respond = [&](commands::Answer a) { answer.set_value(std::move(a)); };
    dispatcher.call(std::move(c));
    auto f = answer.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "<no answer>"};
    return f.get();
  }
  // The answer's JSON, failing the test on an error answer.
  json ok(const std::string& name, json args) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    // After an error answer it returns an empty json, so the caller's checks fail instead of
    // json::parse throwing on a message.
    return a.ok ? json::parse(a.text) : json();
  }
  fs::path store() const { return home.data_dir() / "files"; }

  platform::HeadlessShell shell;
  commands::Dispatcher dispatcher{shell};
};

// Keys in the order the answer wrote them.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> out;
  // ordered_json keeps keys in the order the text has them, which the sorted plain json would
  // lose.
  auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : parsed.items()) out.push_back(k);
  return out;
}

}  // namespace

TEST_F(FileCommands, StoreListReadAndDeleteByTheirJsonForms) {
  // The data URL's prefix gives the mime text/plain. Only the part after "base64," is decoded.
  auto saved = call("save_file", {{"dataBase64", "data:text/plain;base64,YWJj"}, {"name", "a.txt"}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // The record keeps its declared key order.
  EXPECT_TRUE(saved.text.starts_with("{\"kind\":\"document\",\"path\":\"")) << saved.text;
  json attachment = json::parse(saved.text);
  EXPECT_EQ(attachment["name"], "a.txt");
  EXPECT_EQ(attachment["mime"], "text/plain");
  EXPECT_FALSE(attachment.contains("durationMs"));

  // Raw bytes arrive without base64. The name comes percent-encoded in X-File-Name and is decoded
  // into the UTF-8 name checked below.
  auto raw = call("save_file_raw", json(), std::string("\x89PNG", 4),
                  {{"X-File-Name", "%D1%84%D0%BE%D1%82%D0%BE.png"}});
  ASSERT_TRUE(raw.ok) << raw.text;
  EXPECT_EQ(json::parse(raw.text)["name"], "фото.png");
  EXPECT_EQ(read_file(json::parse(raw.text)["path"].get<std::string>()), std::string("\x89PNG", 4));

  auto read = call("read_file_base64", {{"path", attachment["path"]}});
  ASSERT_TRUE(read.ok) << read.text;
  // The answer is the JSON form of a string, so it keeps its quotes.
  EXPECT_EQ(read.text, "\"YWJj\"");

  auto listed = call("list_files", json::object());
  json list = json::parse(listed.text);
  ASSERT_EQ(list.size(), 2u);
  // The first entry is dumped again through ordered_json, so keys_of sees the key order of the
  // answer itself.
  EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(listed.text)[0].dump()),
            (std::vector<std::string>{"name", "path", "mime", "kind", "sizeBytes", "modifiedTs"}));

  // A command with no result answers with the text null.
  EXPECT_EQ(call("delete_file", {{"path", attachment["path"]}}).text, "null");
  EXPECT_EQ(ok("list_files", json::object()).size(), 1u);
}

TEST_F(FileCommands, AttachByPathNeedsADrop) {
  write_file(home.path() / "x.pdf", "pdf");
  auto refused = call("attach_file_from_path", {{"path", (home.path() / "x.pdf").string()}});
  // An error answer's text is the plain message, not a JSON string.
  EXPECT_EQ(refused.text, "Этот файл не перетаскивали в окно");
}

TEST_F(FileCommands, ExportSaveAndShareAnswers) {
  json page = ok("export_chat", {{"name", "chat"}, {"html", "<p>x</p>"}});
  ASSERT_TRUE(page.is_string());
  EXPECT_EQ(read_file(page.get<std::string>()), "<p>x</p>");
  // A null name falls back to the file's own name, and the copy goes into HOME's Downloads.
  json copy = ok("save_to_downloads", {{"path", page}, {"name", nullptr}});
  EXPECT_EQ(fs::path(copy.get<std::string>()).parent_path(), home.path() / "Downloads");
  EXPECT_EQ(call("open_path_cmd", {{"path", page}}).text, "null");
  EXPECT_EQ(shell.opened().back(), page.get<std::string>());
  EXPECT_EQ(call("open_url_cmd", {{"url", "https://example.com"}}).text, "null");
  EXPECT_EQ(call("copy_text_cmd", {{"text", "t"}}).text, "null");
  EXPECT_EQ(shell.clipboard(), "t");
  // In the headless shell, both native share commands answer with the text
  // native-share-unsupported.
  EXPECT_EQ(call("share_file_native", {{"path", page}}).text, "native-share-unsupported");
  EXPECT_EQ(call("share_text_native", {{"text", "t"}}).text, "native-share-unsupported");
}

TEST_F(FileCommands, AgentPicturesAnswerTheAgentList) {
  write_file(home.data_dir() / "agents.json",
             R"([{"id":"a1","name":"A","role":"","model":"sonnet","status":"idle","avatarInitial":"A","color":"#000",)"
             R"("connector":{"kind":"local"}}])");
  // set_agent_avatar answers with the whole agent list. The picture is stored under the agent id,
  // with the extension taken from filename.
  json list = ok("set_agent_avatar", {{"agentId", "a1"}, {"filename", "p.png"}, {"dataBase64", "cG5n"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["avatarPath"], (home.data_dir() / "avatars" / "a1.png").string());
  // The window reads the picture back through the store.
  EXPECT_EQ(call("read_file_base64", {{"path", list[0]["avatarPath"]}}).text, "\"cG5n\"");
  list = ok("remove_agent_avatar", {{"agentId", "a1"}});
  // Removing the picture drops the avatarPath key instead of setting it to null.
  EXPECT_FALSE(list[0].contains("avatarPath"));
}
