#include "office/support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "support/bridge_env.hpp"

using json = nlohmann::json;
using novra::test::FakeReply;
namespace fs = std::filesystem;

namespace {

class SupportTest : public novra::test::BridgeEnvTest {
 protected:
  json send(const std::string& message = "помогите",
            novra::office::SupportReader reader = novra::office::SupportReader::window) {
    auto r = novra::office::send_support_request(message, reader);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? json::parse(*r) : json();
  }
  void log_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    novra::test::write_file(home.data_dir() / "logs" / "app.log", text);
  }
};

TEST(Redaction, MasksSecretsPathsAndLongIdentifiers) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[t] [bridge] sessionToken обновлён по refresh", "[redacted]"},
      {"API KEY missing", "[redacted]"},
      {"пароль неверный", "[redacted]"},
      {"Токен истёк", "[redacted]"},
      {"Authorization: Basic x", "[redacted]"},
      {"cookie=abc", "[redacted]"},
      {"used sk-ant-xyz", "[redacted]"},
      {"opened C:\\Users\\Анна\\Документы\\file.txt and more", "opened \\Users\\*** and more"},
      {"file /home/anna/x y.txt", "file /home/*** y.txt"},
      {"at '/Users/kel/a/b' done", "at '/Users/***' done"},
      {"hash " + std::string(40, 'a') + " end", "hash [redacted] end"},
      {"hash " + std::string(31, 'a') + " end", "hash " + std::string(31, 'a') + " end"},
      {"id 123e4567-e89b-12d3-a456-426614174000.", "id [redacted]."},
  };
  for (const auto& c : cases) EXPECT_EQ(novra::office::redact_secrets(c.in), c.out) << c.in;
  EXPECT_TRUE(novra::office::is_error_log_line("ОШИБКА сети"));
  EXPECT_TRUE(novra::office::is_error_log_line("request Failed"));
  EXPECT_FALSE(novra::office::is_error_log_line("всё хорошо"));
}

TEST_F(SupportTest, MasksTheCurrentHomeFolderWherever_ItIs) {
  std::string line = "opened " + home.path().string() + "/notes.txt";
  EXPECT_EQ(novra::office::redact_secrets(line), "opened ~/notes.txt");
}

// The window names the kept file in its own words beside the detail; a
// phone shows the detail alone, so there it names the file.
TEST_F(SupportTest, NoEndpointSavesLocallyAndSaysWhere) {
  json r = send();
  EXPECT_EQ(r["delivered"], false);
  fs::path saved = r["savedPath"].get<std::string>();
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_EQ(r["detail"], "URL агента поддержки не настроен. Укажите «URL агента поддержки» в настройках, раздел «Система».");
  json phone = send("помогите", novra::office::SupportReader::phone);
  fs::path phone_saved = phone["savedPath"].get<std::string>();
  EXPECT_NE(phone_saved, saved);
  EXPECT_EQ(phone["detail"], "URL агента поддержки не настроен. Сохранено локально: " + phone_saved.string() +
                                 ". Укажите «URL агента поддержки» в настройках, раздел «Система».");
  json file = json::parse(novra::test::read_file(saved));
  EXPECT_EQ(file["message"], "помогите");
  EXPECT_EQ(file["bundle"]["appVersion"], "0.5.90");
  EXPECT_TRUE(file["bundle"]["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(novra::test::read_file(saved).substr(0, 13), "{\n  \"bundle\":");
}

TEST_F(SupportTest, TwoRequestsInOneMillisecondBothSurvive) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(novra::office::save_support_request_locally(json{{"n", i}}).value());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
  for (const auto& p : paths) EXPECT_TRUE(fs::exists(p));
}

TEST_F(SupportTest, ConfiguredEndpointIsPostedOnceWithTheBody) {
  novra::test::write_file(home.data_dir() / "config.json",
                          json{{"supportAgentUrl", "  " + bridge.base_url() + "/support  "}}.dump());
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) lines.push_back("[t] [chat] ошибка номер " + std::to_string(i));
  lines.push_back("[t] [bridge] token refreshed");
  log_lines(lines);
  bridge.route("POST", "/support", {.status = 401});
  json r = send();
  EXPECT_EQ(bridge.count("POST", "/support"), 1u) << "no refresh for the configured address";
  EXPECT_EQ(r["delivered"], false);
  EXPECT_EQ(r["detail"], "Не удалось отправить (HTTP 401).");
  json body = json::parse(bridge.requests("POST", "/support")[0].body);
  EXPECT_EQ(body["platform"], "Linux");
  EXPECT_EQ(body["appLogLineCount"], 8);
  EXPECT_EQ(body["recentErrors"].size(), 5u);
  EXPECT_EQ(body["recentErrors"][0], "[t] [chat] ошибка номер 2");
  EXPECT_NE(body["osVersion"], "");
  json phone = send("помогите", novra::office::SupportReader::phone);
  EXPECT_EQ(phone["detail"], "Не удалось отправить (HTTP 401). Сохранено локально: " +
                                 phone["savedPath"].get<std::string>() + ".");
  bridge.route("POST", "/support", {.status = 204});
  json ok = send();
  EXPECT_EQ(ok.dump(), R"({"delivered":true,"detail":"Обращение отправлено в поддержку"})");
}

TEST_F(SupportTest, SessionEndpointRenewsOnceAndNeverShowsTheToken) {
  write_session(session_on(bridge.base_url(), "SeCrEt-token-1"));
  bridge.route("POST", "/app/SeCrEt-token-1/support", {.status = 401});
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"SeCrEt-token-2"})"});
  bridge.route("POST", "/app/SeCrEt-token-2/support", {.status = 500});
  json r = send();
  EXPECT_EQ(r["delivered"], false);
  EXPECT_EQ(bridge.count("POST", "/app/SeCrEt-token-2/support"), 1u);
  std::string everything = r.dump() + log_text();
  EXPECT_EQ(everything.find("SeCrEt"), std::string::npos);

  // A transport failure (the bridge is gone) does not leak it either.
  bridge.stop();
  json down = send();
  EXPECT_EQ((down.dump() + log_text()).find("SeCrEt"), std::string::npos);
  EXPECT_EQ(down["delivered"], false);
}

}  // namespace
