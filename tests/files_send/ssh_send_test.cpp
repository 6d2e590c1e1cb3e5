// A file for an agent on another machine travels over the real ssh/scp
// road of the one-shot turn (a private sshd on loopback).
#include "files/send_file.hpp"
#include "send_fixture.hpp"
#include "support/ssh_rig.hpp"
#include "turns/history.hpp"
#include "turns/ssh_connector.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

// Each test starts a private sshd rig under the test home and puts its tools first on PATH. It
// points the remote claude at the test binary and makes retries pause 1 ms.
class SshSend : public FileSendTest {
 protected:
  void SetUp() override {
    auto rig = SshRig::start({.dir = home.path() / "rig"});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    rig_->use_on_path();
    turns::ssh_connector_testing::set_remote_claude(std::string(NOVRA_TEST_BIN_DIR) + "/claude");
    turns::ssh_connector_testing::set_retry_pause(1ms);
    write_file(home.data_dir() / "config.json", R"({"sshRemoteOauthTokenPath": ""})");
  }
  // Sets the remote claude path and retry pause to these fixed values before dropping the rig, so
  // later tests see them.
  void TearDown() override {
    turns::ssh_connector_testing::set_remote_claude("/opt/homebrew/bin/claude");
    turns::ssh_connector_testing::set_retry_pause(3000ms);
    rig_.reset();
  }
  std::unique_ptr<SshRig> rig_;
};

// The remote fake claude reads its scenario from cfg, passed as configDir; its single result line
// becomes the reply text.
TEST_F(SshSend, TheFileIsCopiedOverAndNamedInThePrompt) {
  fs::path cfg = home.path() / "remote-cfg";
  json line = {{"type", "result"}, {"is_error", false}, {"session_id", "S"}, {"result", "Получил по ssh"}};
  write_file(cfg / "scenario.json", json{{"steps", json::array({{{"line", line.dump()}}})}, {"exit_code", 0}}.dump());
  add_agent({{"id", "s"},
             {"model", "opus"},
             {"connector",
              {{"kind", "ssh"},
               {"configDir", cfg.string()},
               {"host", rig_->host()},
               {"port", rig_->port()},
               {"user", rig_->user()},
               {"keyPath", rig_->client_key().string()}}}});
  auto a = stored("plan.txt", "remote bytes");
  auto r = files::send_file_to_agent("s", a, "прочти", std::nullopt, std::string("m#0"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(*r)["text"], "Получил по ssh");

  std::vector<fs::path> uploaded;
  // Exactly one file lands in .novra-uploads of the remote home, holding the stored bytes.
  for (const auto& e : fs::directory_iterator(rig_->remote_home() / ".novra-uploads")) uploaded.push_back(e.path());
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(read_file(uploaded[0]), "remote bytes");
  std::string prompt = calls(cfg).at(0)["argv"].back();
  // The prompt names the copy by its ~-relative remote path, not by the local store path.
  EXPECT_NE(prompt.find("~/.novra-uploads/" + uploaded[0].filename().string()), std::string::npos) << prompt;
  // History under the bare id holds the user message with its one attachment, then the reply.
  auto h = *turns::load_history("s");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].attachments, std::vector<turns::Attachment>{a});
}

}  // namespace
}  // namespace novra::test
