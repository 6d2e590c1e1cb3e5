// Attachments leave this computer only when they are files of the store,
// whichever command sends them and whichever road they take: the upload to
// an agent server, or the copy over ssh/scp to an agent on another machine
// (a private sshd on loopback). Anything else — a file outside the store, a
// ".." path out of it, a symbolic or hard link planted in it — is refused
// before anything is stored or sent.
#include "files/send_file.hpp"
#include "send_fixture.hpp"
#include "support/ssh_rig.hpp"
#include "turns/history.hpp"
#include "turns/one_shot.hpp"
#include "turns/ssh_connector.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

class AttachmentRoads : public FileSendTest {
 protected:
  void SetUp() override {
    auto rig = SshRig::start({.dir = home.path() / "rig"});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    rig_->use_on_path();
    turns::ssh_connector_testing::set_remote_claude(std::string(NOVRA_TEST_BIN_DIR) + "/claude");
    turns::ssh_connector_testing::set_retry_pause(1ms);
    write_file(home.data_dir() / "config.json", R"({"sshRemoteOauthTokenPath": ""})");

    add_http_agent("h");
    server.route("POST", "/api/agents/h/upload", {.body = R"({"reply":"получил"})"});
    fs::path cfg = home.path() / "remote-cfg";
    json line = {{"type", "result"}, {"is_error", false}, {"session_id", "S"}, {"result", "получил"}};
    write_file(cfg / "scenario.json", json{{"steps", json::array({{{"line", line.dump()}}})}, {"exit_code", 0}}.dump());
    add_agent({{"id", "s"},
               {"connector",
                {{"kind", "ssh"},
                 {"configDir", cfg.string()},
                 {"host", rig_->host()},
                 {"port", rig_->port()},
                 {"user", rig_->user()},
                 {"keyPath", rig_->client_key().string()}}}});
  }
  void TearDown() override {
    turns::ssh_connector_testing::set_remote_claude("/opt/homebrew/bin/claude");
    turns::ssh_connector_testing::set_retry_pause(3000ms);
    rig_.reset();
  }

  enum class Command { SendMessage, ChatStream, SendFiles };

  // The command's answer: its error, or "" once the message went through.
  std::string send(Command command, const std::string& agent, const turns::Attachment& a, const std::string& topic) {
    std::vector<turns::Attachment> list{a};
    switch (command) {
      case Command::SendMessage: {
        auto r = turns::send_message(agent, "смотри", list, topic, std::nullopt);
        return r ? "" : r.error();
      }
      case Command::ChatStream: {
        std::string req = "req-" + topic;
        auto r = turns::chat_stream(shell, {agent, "смотри", std::nullopt, topic, list, req, std::nullopt});
        if (!r) return r.error();
        json done = wait_done(req, 60s);
        return done.value("isError", true) ? "turn failed: " + done.dump() : "";
      }
      case Command::SendFiles: {
        auto r = files::send_files_to_agent({agent, list, "смотри", topic, std::nullopt});
        return r ? "" : r.error();
      }
    }
    return "?";
  }

  // The bytes that reached the agent: the upload bodies of the agent server,
  // or the files copied into the remote upload folder.
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const auto& r : server.requests("POST", "/api/agents/h/upload")) out.push_back(r.body);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rig_->remote_home() / ".novra-uploads", ec))
      out.push_back(read_file(e.path()));
    return out;
  }
  void forget_deliveries() {
    server.clear_requests();
    fs::remove_all(rig_->remote_home() / ".novra-uploads");
  }

  std::unique_ptr<SshRig> rig_;
};

TEST_F(AttachmentRoads, OnlyFilesOfTheStoreLeaveOnAnyRoad) {
  const fs::path store = home.data_dir() / "files";
  write_file(home.path() / "secret.txt", "top secret");
  fs::create_directories(store);
  fs::create_symlink(home.path() / "secret.txt", store / "link.txt");
  fs::create_hard_link(home.path() / "secret.txt", store / "hard.txt");
  auto document = [](const fs::path& path) {
    return turns::Attachment{"document", path.string(), path.filename().string(), "text/plain", {}};
  };
  struct File {
    const char* what;
    turns::Attachment attachment;
    bool sent;
  };
  const std::vector<File> files = {
      {"store", stored("plan.txt", "store bytes"), true},
      {"outside", document(home.path() / "secret.txt"), false},
      {"system", document("/etc/passwd"), false},
      {"dot-dot", document(store / ".." / ".." / "secret.txt"), false},
      {"symlink", document(store / "link.txt"), false},
      {"hard link", document(store / "hard.txt"), false},
  };
  const struct {
    const char* name;
    Command command;
  } commands[] = {{"send_message", Command::SendMessage},
                  {"chat_stream", Command::ChatStream},
                  {"send_files_to_agent", Command::SendFiles}};

  int row = 0;
  for (const char* agent : {"h", "s"}) {
    for (const auto& c : commands) {
      for (const auto& f : files) {
        const std::string label = std::string(agent) + " " + c.name + " " + f.what;
        const std::string topic = "row" + std::to_string(++row);
        forget_deliveries();
        std::string error = send(c.command, agent, f.attachment, topic);
        auto history = turns::load_history(turns::history_key(agent, topic));
        std::vector<std::string> got = delivered();
        if (f.sent) {
          EXPECT_EQ(error, "") << label;
          ASSERT_EQ(got.size(), 1u) << label;
          // An upload carries the bytes in Base64; the copy over scp as they are.
          EXPECT_TRUE(got[0] == "store bytes" || got[0].find(base64_of("store bytes")) != std::string::npos)
              << label << ": " << got[0];
          ASSERT_TRUE(history) << label;
          EXPECT_EQ(history->size(), 2u) << label;
        } else {
          EXPECT_EQ(error, "Доступ к файлу запрещён") << label;
          EXPECT_TRUE(got.empty()) << label;
          EXPECT_TRUE(server.requests().empty()) << label << ": the agent server was asked";
          EXPECT_TRUE(!history || history->empty()) << label << ": the refused message was stored";
        }
      }
    }
  }
  EXPECT_EQ(read_file(home.path() / "secret.txt"), "top secret");
}

}  // namespace
}  // namespace novra::test
