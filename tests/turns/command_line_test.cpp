/*
 * Checks the exact command line, environment and working folder that a turn gives the claude
 * program. It runs streamed turns against a local agent and reads back the recorded calls. The
 * fixture points the local proxy probe at a free port, so no proxy variables appear unless a test
 * opens a listener itself. Smaller tests pin the NO_PROXY merge, API host parsing and the identity
 * prompt line.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "turn_fixture.hpp"
#include "turns/agent_env.hpp"
#include "turns/claude_cli.hpp"
#include "turns/session_ids.hpp"

namespace novra::test {
namespace {

class CommandLine : public TurnTest {
 protected:
  CommandLine() { turns::agent_env_testing::reset_proxy_probe(free_port()); }
  ~CommandLine() override { turns::agent_env_testing::reset_proxy_probe(1091); }

  static int free_port() {
    // Binding to port 0 lets the system pick an unused loopback port. The socket is closed again,
    // so nothing listens there when the probe connects.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  // Each call gets a fresh request id ("cl-1", "cl-2", and so on) and waits for the turn to finish
  // before returning its result.
  json run_streamed(const std::string& id, const std::string& text, std::optional<std::string> session = {}) {
    auto r = turns::chat_stream(shell, turns::StreamedTurnArgs{id, text, session, std::nullopt, std::nullopt,
                                                               "cl-" + std::to_string(++n_)});
    EXPECT_TRUE(r) << r.error();
    return wait_done(*r);
  }
  int n_ = 0;
};

TEST_F(CommandLine, StreamedLocalStartHasTheExactArgumentsEnvironmentAndFolder) {
  ::setenv("BRIDGE_OWNER_SECRET", "s", 1);
  ::setenv("SOME_PATH", "/x/owner.key", 1);
  ::setenv("ANTHROPIC_API_KEY", "inherited", 1);
  // The three variables set just above show, in the child's environment, which ones are dropped
  // and which pass through.
  auto dir = add_local_agent("a", stream_scenario({text_line("ok")}), "opus");
  run_streamed("a", "-rf --help");
  turns::save_session_id("a", "S1");
  run_streamed("a", "второй");
  ::unsetenv("BRIDGE_OWNER_SECRET");
  ::unsetenv("SOME_PATH");
  ::unsetenv("ANTHROPIC_API_KEY");

  auto c = calls(dir);
  ASSERT_EQ(c.size(), 2u);
  std::vector<std::string> argv = c[0]["argv"];
  // The first element is the program path, which depends on the build, so it is dropped before
  // comparing.
  argv.erase(argv.begin());
  // "--" ends the options, so the user's text "-rf --help" arrives as the prompt and not as flags.
  std::vector<std::string> expected = {"-p", "--model", "opus", "--output-format", "stream-json", "--verbose",
                                       "--dangerously-skip-permissions", "--append-system-prompt",
                                       turns::kIdentityLine, "--", "-rf --help"};
  EXPECT_EQ(argv, expected);
  std::vector<std::string> resumed = c[1]["argv"];
  // Counting from the program at 0, indices 8 and 9 come right after
  // --dangerously-skip-permissions, so --resume S1 follows the fixed options.
  EXPECT_EQ(std::vector<std::string>(resumed.begin() + 8, resumed.begin() + 10),
            (std::vector<std::string>{"--resume", "S1"}));
  EXPECT_EQ(resumed.back(), "второй");

  json env = c[0]["env"];
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], dir.string());
  EXPECT_FALSE(env.contains("BRIDGE_OWNER_SECRET"));
  EXPECT_FALSE(env.contains("SOME_PATH"));
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "inherited");  // only agents with their own API lose it
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(env["no_proxy"], "localhost,127.0.0.1,::1");
  // No proxy variables appear, because the fixture's probe port has no listener.
  EXPECT_FALSE(env.contains("HTTPS_PROXY"));
  EXPECT_FALSE(env.contains("NOVRA_TURN_TOKEN"));
  EXPECT_EQ(c[0]["cwd"], dir.string());
}

TEST_F(CommandLine, AgentApiAddressAndKeyFile) {
  write_file(home.path() / "key.txt", " sk-abc\n  def \n");
  write_file(home.path() / "named.txt", "ANTHROPIC_AUTH_TOKEN=x");
  write_file(home.path() / "blank.txt", " \n");
  ::setenv("ANTHROPIC_API_KEY", "inherited", 1);
  // The spaces around the model name, the trailing slashes in the URL and the ~ in the key path
  // are all expected to be normalized.
  auto dir = add_local_agent("api", stream_scenario({text_line("ok")}), " m1 ",
                             {{"apiBaseUrl", "http://10.1.2.3:8080/v1//"}, {"apiKeyFile", "~/key.txt"}});
  run_streamed("api", "x");
  ::unsetenv("ANTHROPIC_API_KEY");
  json env = calls(dir).at(0)["env"];
  // The key file " sk-abc\n  def \n" gives "sk-abcdef": all whitespace, line break included, is
  // removed.
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "sk-abcdef");
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://10.1.2.3:8080/v1");
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_SONNET_MODEL"], "m1");
  // The API host is appended to the default NO_PROXY list.
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1,10.1.2.3");
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));

  struct Case {
    json fields;
    std::string error;
  } cases[] = {
      {{{"apiBaseUrl", "http://h"}, {"apiKeyFile", (home.path() / "named.txt").string()}},
       "В файле " + (home.path() / "named.txt").string() +
           " должен лежать только сам ключ, без имени переменной вида ANTHROPIC_AUTH_TOKEN=…"},
      {{{"apiBaseUrl", "http://h"}, {"apiKeyFile", (home.path() / "blank.txt").string()}},
       "Файл с ключом пуст: " + (home.path() / "blank.txt").string()},
      {{{"apiBaseUrl", "http://h"}, {"apiKeyFile", "/nope/key"}},
       "Файл с ключом не найден: /nope/key — проверьте поле apiKeyFile в описании агента"},
      {{{"apiBaseUrl", "HTTPS://h"}, {"apiKeyFile", "k"}},
       "Адрес API агента должен начинаться с http:// или https://, а задан «HTTPS://h»"},
      {{{"apiKeyFile", "k"}}, "У агента задан файл с ключом, но не задан адрес API — добавьте поле apiBaseUrl"},
      {{{"apiBaseUrl", "http://:80/"}, {"apiKeyFile", "k"}}, "В адресе API агента нет имени хоста: «http://:80/»"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "bad" + std::to_string(i++);
    auto d = add_local_agent(id, stream_scenario({text_line("ok")}), "m", c.fields);
    // Each bad configuration fails before launch with the prefixed message, and no call is
    // recorded.
    EXPECT_EQ(run_streamed(id, "x")["fullText"], "Ошибка запуска: " + c.error);
    EXPECT_TRUE(calls(d).empty());
  }
}

TEST_F(CommandLine, ProxyVariablesFollowTheLocalProxyProbe) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(listener, 4);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // A socket listening on the probed port makes the probe report a proxy.
  turns::agent_env_testing::reset_proxy_probe(ntohs(a.sin_port));
  ::setenv("NO_PROXY", "LOCALHOST, corp.example", 1);
  auto dir = add_local_agent("p", stream_scenario({text_line("ok")}));
  run_streamed("p", "x");
  ::unsetenv("NO_PROXY");
  ::close(listener);
  json env = calls(dir).at(0)["env"];
  EXPECT_EQ(env["HTTPS_PROXY"], "http://127.0.0.1:1091");
  EXPECT_EQ(env["ALL_PROXY"], "socks5h://127.0.0.1:1081");
  // LOCALHOST is dropped as a duplicate of localhost regardless of case, and the trimmed
  // corp.example follows the defaults.
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1,corp.example");
}

TEST(AgentEnv, MergeNoProxyAndHost) {
  EXPECT_EQ(turns::merge_no_proxy("", std::nullopt), "localhost,127.0.0.1,::1");
  // Empty items are dropped, A is dropped as a duplicate of a regardless of case, and the extra
  // host comes last.
  EXPECT_EQ(turns::merge_no_proxy(" a ,,A,localhost", std::string("b")), "localhost,127.0.0.1,::1,a,b");
  // User info, port, path and query are stripped, and the host keeps its case.
  EXPECT_EQ(turns::api_url_host("https://user@Host.example:443/p?q"), "Host.example");
  EXPECT_FALSE(turns::api_url_host("https:///x"));
}

TEST(ClaudeCli, IdentityLine) {
  EXPECT_EQ(turns::identity_prompt_line("", false), turns::kIdentityLine);
  EXPECT_EQ(turns::identity_prompt_line("X", false), std::string("X\n\n") + turns::kIdentityLine);
  EXPECT_EQ(turns::identity_prompt_line("X", true), "X");
  // The identity line's length is pinned, so any change to its text fails here.
  EXPECT_EQ(std::string(turns::kIdentityLine).size(), 1013u);
}

}  // namespace
}  // namespace novra::test
