// agents.json: reading, editing under the lock, damaged files, the save
// filter, and crash safety of the writes.
#include "agents/registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "shell/atomic_write.hpp"
#include "shell/process.hpp"

namespace novra::agents::test {
namespace {

namespace fs = std::filesystem;

// Builds the smallest agent the registry accepts: the id, a name derived from it ("a1" gives "Имя
// a1") so a replaced name can be told from the original, and a connector kind that defaults to
// "mock".
Agent make(std::string id, std::string kind = "mock") {
  Agent a;
  a.id = std::move(id);
  a.name = "Имя " + a.id;
  a.connector.kind = std::move(kind);
  return a;
}

// Keeps the ids in list order, so one comparison checks both which agents are stored and in what
// order.
std::vector<std::string> ids(const std::vector<Agent>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

class Registry : public AgentsTest {
 protected:
  // agents.json sits in the data folder under the test's temporary HOME, so each test starts
  // without the file.
  fs::path file() const { return data_dir() / "agents.json"; }
};

// A missing file reads as an empty list and is not created by reading; the first add writes a
// pretty-printed array with two-space indentation and no trailing newline.
TEST_F(Registry, MissingFileIsAnEmptyRegistryAndAddCreatesIt) {
  auto list = list_agents();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(file()));

  auto added = add_agent(make("a1"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(ids(*added), std::vector<std::string>{"a1"});
  std::string text = read(file());
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"a1\","));
  EXPECT_TRUE(text.ends_with("]"));
  EXPECT_EQ(ids(*list_agents()), std::vector<std::string>{"a1"});
}

// Adding an id that exists replaces that entry where it stands: with a, b, c stored, the changed b
// stays second. Ids are matched case-sensitively, so "B" removes nothing and all three come back.
TEST_F(Registry, AddReplacesInPlaceRemoveTakesEveryCopy) {
  ASSERT_TRUE(add_agent(make("a")));
  ASSERT_TRUE(add_agent(make("b")));
  ASSERT_TRUE(add_agent(make("c")));
  Agent changed = make("b", "local");
  changed.name = "new";
  auto list = add_agent(changed);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*list)[1].name, "new");

  auto removed = remove_agent("B");
  ASSERT_TRUE(removed) << "an unknown id is no error";
  EXPECT_EQ(removed->size(), 3u);
  removed = remove_agent("b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(ids(*removed), (std::vector<std::string>{"a", "c"}));
}

TEST_F(Registry, HandEditedDuplicates) {
  ASSERT_TRUE(add_agent(make("x")));
  std::string one = read(file());
  // The file is "[\n", one object, then "\n]"; dropping two characters at each end leaves the
  // object's text, which is written twice to make a duplicate.
  std::string agent = one.substr(2, one.size() - 4);  // the object between "[\n" and "\n]"
  write(file(), "[\n" + agent + ",\n" + agent + "\n]");
  Agent changed = make("x");
  changed.name = "first only";
  // With two copies of "x", adding replaces only the first copy, find_agent returns that first
  // copy, and removing drops both copies.
  auto list = add_agent(changed);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "first only");
  EXPECT_EQ((*list)[1].name, "Имя x");
  auto found = find_agent("x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "first only");
  auto removed = remove_agent("x");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
}

// Every damaged form stops list, add, remove and set_agent_setting with the same message prefix.
// Invalid UTF-8 is reported as a read failure, while every other case is a parse failure.
// find_agent finds nothing, and the file is never rewritten. clear_agents is the one call here
// that succeeds on a damaged file: it writes "[]" without needing the old content.
TEST_F(Registry, DamagedFileStopsEveryEditAndIsLeftAlone) {
  struct Case {
    std::string name, content, prefix;
  } cases[] = {
      {"empty", "", "Не удалось разобрать agents.json: "},
      {"blank", "  \n\t", "Не удалось разобрать agents.json: "},
      {"object", "{\"id\":\"a\"}", "Не удалось разобрать agents.json: "},
      {"number", "42", "Не удалось разобрать agents.json: "},
      {"incomplete agent", "[{\"id\":\"a\"}]", "Не удалось разобрать agents.json: "},
      {"trailing text", "[] x", "Не удалось разобрать agents.json: "},
      {"not UTF-8", "[\"\xff\"]", "Не удалось прочитать agents.json: "},
  };
  for (const auto& c : cases) {
    write(file(), c.content);
    std::vector<Result<std::vector<Agent>>> results = {list_agents(), add_agent(make("n")),
                                                       remove_agent("n")};
    for (const auto& r : results) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
    }
    auto set = set_agent_setting("n", "k", true);
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().starts_with(c.prefix));
    EXPECT_FALSE(find_agent("n"));
    EXPECT_EQ(read(file()), c.content) << c.name;
  }
  auto cleared = clear_agents();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(read(file()), "[]");
}

TEST_F(Registry, ParseErrorNamesLineAndColumn) {
  // The object with a numeric id is on the file's second line, so the parser's position must
  // appear in the message.
  write(file(), "[\n  {\"id\": 1}\n]");
  auto r = list_agents();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();
}

TEST_F(Registry, SshAgentsNeedAUsableAddressBeforeAnythingIsRead) {
  // The file is damaged, yet each case fails with its address message rather than a parse error,
  // and the file stays as it was. This shows the connector is validated before agents.json is
  // read.
  write(file(), "damaged");
  struct Case {
    Connector connector;
    std::string error;
  } cases[] = {
      {{.kind = "ssh"}, "Для ssh-агента нужен адрес машины (host)"},
      {{.kind = "ssh", .host = "-oProxyCommand=touch /tmp/x"},
       "Адрес машины агента не может начинаться с дефиса: -oProxyCommand=touch /tmp/x — так "
       "выглядит опция ssh, а не узел"},
      {{.kind = "ssh", .host = "h", .user = "-l"},
       "Имя пользователя не может начинаться с дефиса: -l — так выглядит опция ssh"},
      {{.kind = "ssh", .host = "two words"}, "Недопустимый адрес машины агента: two words"},
  };
  for (const auto& c : cases) {
    Agent a = make("s");
    a.connector = c.connector;
    auto r = add_agent(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // check_agent gives the same message as add_agent for the same connector.
    auto checked = check_agent(a);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
  EXPECT_EQ(read(file()), "damaged");
}

// The connect dialog's check advises on the folder of an agent on this
// computer: a full path or one from "~/", a folder that is there. Adding
// never refuses on it: what a scan found, or a script that creates the
// folder afterwards, is stored as given, a "~/" folder as the full path every
// start reads. The advice names the folder as typed.
TEST_F(Registry, TheFolderOfALocalAgentIsAdviceAndNeverARefusal) {
  const fs::path there = home() / ".claude-eva";
  fs::create_directories(there);
  fs::create_directories(home() / ".claude-ira");
  write(home() / "a-file", "x");
  // A link to itself: the system cannot say what it is (too many levels of
  // links), which must not come out in its English words.
  fs::create_symlink(home() / "loop", home() / "loop");
  // Builds an agent on this computer with the given configDir, typed exactly as a user would enter
  // it.
  const auto local = [](const std::string& id, const std::string& dir) {
    Agent a = make(id, "local");
    a.connector.configDir = dir;
    return a;
  };
  const std::string missing = (home() / "нет-папки").string();
  // Not there yet: the sign-in that makes the folder, as a command to paste
  // (the folder quoted only where a shell needs it), and what fails until then.
  const auto not_yet = [](const std::string& dir, const std::string& word) {
    return "Папка агента не найдена: " + dir +
           ". Проверьте путь. Если он верный, папка появится, когда вы войдёте в Claude CLI для этого агента: "
           "выполните в терминале CLAUDE_CONFIG_DIR=" +
           word + " claude. До входа сообщения агенту не дойдут (ошибка «Каталог конфигурации агента не найден»). " +
           "Подключить агента можно и сейчас.";
  };
  const std::string spaced = (home() / "папка агента").string();
  struct Case {
    Agent agent;
    std::string advice;  // empty: nothing to say
    std::string stored;  // the configDir agents.json keeps
  } cases[] = {
      {local("eva", there.string()), "", there.string()},
      {local("gone", missing), not_yet(missing, missing), missing},
      {local("spaced", spaced), not_yet(spaced, "'" + spaced + "'"), spaced},
      {local("file", (home() / "a-file").string()), (home() / "a-file").string() + " — это файл, а не папка агента",
       (home() / "a-file").string()},
      {local("tilde", "~/.claude-ira"), "", (home() / ".claude-ira").string()},
      {local("tilde-gone", "~/.claude-нет"), not_yet("~/.claude-нет", "~/.claude-нет"),
       (home() / ".claude-нет").string()},
      {local("tilde-spaced", "~/папка агента"), not_yet("~/папка агента", "~/'папка агента'"),
       (home() / "папка агента").string()},
      {local("tilde-file", "~/a-file"), "~/a-file — это файл, а не папка агента", (home() / "a-file").string()},
      {local("relative", ".claude-eva"), "Укажите полный путь к папке агента (от / или ~/): .claude-eva",
       ".claude-eva"},
      {local("other-user", "~eva/.claude"), "Укажите полный путь к папке агента (от / или ~/): ~eva/.claude",
       "~eva/.claude"},
      {local("loop", (home() / "loop").string()),
       "Не удалось открыть папку агента " + (home() / "loop").string() + ". Проверьте путь и права на папку.",
       (home() / "loop").string()},
  };
  // For each case, the check's advice must match exactly, where an empty string means the check
  // passed. The add must succeed anyway. The stored configDir shows that "~/" is expanded against
  // HOME, while a relative path or "~eva/" is kept as typed.
  for (const auto& c : cases) {
    auto checked = check_agent(c.agent);
    EXPECT_EQ(checked ? "" : checked.error(), c.advice) << c.agent.id;
    auto added = add_agent(c.agent);
    ASSERT_TRUE(added) << c.agent.id << ": " << added.error();
    auto stored = find_agent(c.agent.id);
    ASSERT_TRUE(stored) << c.agent.id;
    EXPECT_EQ(stored->connector.configDir, c.stored) << c.agent.id;
  }
  // Every case used its own id, so each add appended a new agent.
  EXPECT_EQ(list_agents()->size(), std::size(cases));
  // Neither the check nor the add creates a folder it advises about.
  EXPECT_FALSE(fs::exists(missing));
  // An agent on this computer with no configDir, and a mock agent, draw no advice.
  EXPECT_TRUE(check_agent(make("plain", "local")));
  EXPECT_TRUE(check_agent(make("demo")));

  // A window sending an agent back (a new model) after its folder went.
  fs::remove_all(there);
  // Re-adding the first agent after its folder is gone still replaces it; front() holds it because
  // it was stored first.
  Agent again = local("eva", there.string());
  again.model = "opus";
  ASSERT_TRUE(add_agent(again));
  EXPECT_EQ(list_agents()->front().model, "opus");
}

// A 300-character id works like any other. Settings form a map, so setting voice again overwrites
// true with false, and the keys come back sorted. find_agent is case-sensitive, so "Z" does not
// match the run of 'z'.
TEST_F(Registry, SettingsAndLongIds) {
  std::string long_id(300, 'z');
  ASSERT_TRUE(add_agent(make(long_id)));
  auto missing = set_agent_setting("nobody", "voice", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Агент 'nobody' не найден");
  ASSERT_TRUE(set_agent_setting(long_id, "voice", true));
  ASSERT_TRUE(set_agent_setting(long_id, "voice", false));
  ASSERT_TRUE(set_agent_setting(long_id, "office", true));
  auto a = find_agent(long_id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->settings, (std::map<std::string, bool>{{"office", true}, {"voice", false}}));
  auto unknown = find_agent("Z");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Агент 'Z' не найден");
}

// The filter shapes only what is written. The add returns the full in-memory list, including
// "zura~7", but a fresh read of the file shows only "local-1".
TEST_F(Registry, SaveFilterChangesOnlyWhatIsWritten) {
  set_agents_save_filter([](const std::vector<Agent>& list) -> Result<std::vector<Agent>> {
    std::vector<Agent> kept;
    for (const auto& a : list)
      if (!a.id.starts_with("zura~")) kept.push_back(a);
    return kept;
  });
  ASSERT_TRUE(add_agent(make("local-1")));
  auto list = add_agent(make("zura~7"));
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"local-1", "zura~7"}));
  EXPECT_EQ(ids(*list_agents()), std::vector<std::string>{"local-1"});

  // A failing filter aborts the save: its message is returned unchanged and the file keeps its
  // bytes. The filter is cleared at the end because it is set through a free function rather than
  // the fixture.
  set_agents_save_filter([](const std::vector<Agent>&) -> Result<std::vector<Agent>> {
    return fail("Не удалось прочитать вход ZURA: тест");
  });
  std::string before = read(file());
  auto refused = add_agent(make("local-2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Не удалось прочитать вход ZURA: тест");
  EXPECT_EQ(read(file()), before);
  set_agents_save_filter(nullptr);
}

// The list is kept in memory between reads while agents.json keeps its
// identity; whatever another program does to the file is seen at once.
TEST_F(Registry, AFileChangedByAnotherProgramIsReadAnew) {
  // Checks that the list and the JSON text come from the same read, so any kept copy must agree
  // with what is on disk.
  auto shows = [&](const std::vector<std::string>& expected, const char* step) {
    auto list = list_agents();
    ASSERT_TRUE(list) << step << ": " << list.error();
    EXPECT_EQ(ids(*list), expected) << step;
    EXPECT_EQ(list_agents_json().value(), model::serialize_agent_list(*list)) << step;
  };
  ASSERT_TRUE(add_agent(make("a1")));
  shows({"a1"}, "saved here");
  // A save through the same crash-safe writer renames a new file into
  // place: a new inode, even for the same size within one clock tick.
  std::string other = model::serialize_agent_list_pretty({make("b1")});
  // Equal sizes are asserted so that only the file's identity can reveal the change.
  ASSERT_EQ(other.size(), read(file()).size());
  ASSERT_TRUE(write_file_atomic(file(), other));
  shows({"b1"}, "replaced");
  // Changed in place right after it was read, with the same size.
  write(file(), model::serialize_agent_list_pretty({make("c1")}));
  shows({"c1"}, "rewritten in place");
  write(file(), model::serialize_agent_list_pretty({make("d1")}));
  shows({"d1"}, "rewritten in place again");
  // After the clock has moved on, two reads in a row must both still show d1, whether the list was
  // read anew or kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the clock's tick
  shows({"d1"}, "read again");
  shows({"d1"}, "kept");
  // An unparsable file fails both readers, and a removed file reads as empty again.
  write(file(), "[");
  EXPECT_FALSE(list_agents());
  EXPECT_FALSE(list_agents_json());
  fs::remove(file());
  shows({}, "removed");
}

// Eight threads each add 15 distinct ids, 120 in total. Each add reads, changes and writes the
// whole file, so any edit lost between threads would leave fewer than 120 agents.
TEST_F(Registry, ConcurrentEditsAreNeverLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i) ASSERT_TRUE(add_agent(make(std::to_string(t) + "-" + std::to_string(i))));
    });
  for (auto& th : threads) th.join();
  auto list = list_agents();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 120u);
}

TEST_F(Registry, KilledWriterNeverLeavesAnUnreadableFile) {
  std::mt19937 random(12345);
  for (int round = 0; round < 15; ++round) {
    // The helper runs with HOME set to this test's home, so it writes the same agents.json that
    // this process reads.
    process::Invocation plan{.program = std::string(NOVRA_TEST_BIN_DIR) + "/agents_add_loop"};
    plan.env = process::environment_with({{"HOME", home().string()}});
    auto child = process::Child::start(plan);
    ASSERT_TRUE(child) << child.error().message;
    // Wait for the first stored agent, then let it write for a while.
    char buf[16];
    // The helper prints once its first agent is stored; this blocking read waits for that output.
    ASSERT_GT(::read(child->stdout_fd(), buf, sizeof buf), 0);
    // Sleeps a random 0 to 39 ms so the kill lands at different points of a write; the fixed seed
    // repeats the same delays on every run.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    ::kill(child->pid(), SIGKILL);
    auto ended = child->wait();
    ASSERT_TRUE(ended);
    // The helper must have died from the signal, not exited on its own, so the kill really
    // interrupted its writing.
    EXPECT_EQ(ended->signal, SIGKILL) << "it was still writing";
    auto list = list_agents();
    ASSERT_TRUE(list) << "round " << round << ": " << list.error();
    // At least the first agent was stored before the kill, so a readable file is never empty.
    EXPECT_FALSE(list->empty());
  }
}

// The expected values show the rules. A suffix after ".claude-" is used as the name. A bare
// ".claude" takes its parent folder's name, except when it sits directly under /Users/<u> or
// /home/<u>, at the root, or one level below it; there the agent's name is kept. An empty suffix,
// ".claudex", and other folder names also keep the name. Backslash paths are split too, and
// "C:\Users\anna\.claude" gives "anna".
TEST(AgentShortName, FromConfigFolder) {
  struct Case {
    std::optional<std::string> cfg;
    std::string expected;
  } cases[] = {
      {std::nullopt, "Имя"},
      {"/Users/anna/.claude", "Имя"},
      {"/home/anna/.claude", "Имя"},
      {"/srv/bots/sales/.claude", "sales"},
      {"C:\\Users\\anna\\.claude-work", "work"},
      {"C:\\Users\\anna\\.claude", "anna"},
      {"/Users/anna/.claude-research/", "research"},
      {"/.claude", "Имя"},
      {"/anna/.claude", "Имя"},
      {"/home/u/.claude-", "Имя"},
      {"/home/u/.claudex", "Имя"},
      {"/home/u/agent-config", "Имя"},
      {".claude", "Имя"},
      {"team/.claude", "team"},
  };
  for (const auto& c : cases) {
    Agent a;
    a.name = "Имя";
    a.connector.configDir = c.cfg;
    EXPECT_EQ(agent_short_name(a), c.expected) << c.cfg.value_or("(none)");
  }
}

TEST_F(Registry, SessionFilePaths) {
  // Slashes, colons and spaces in an id become underscores, so "ssh:mac/anna bot" becomes
  // ssh_mac_anna_bot.txt. Cyrillic letters and hyphens are kept, and the sessions folder exists
  // once a path has been given.
  auto p = agent_session_path("ssh:mac/anna bot");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, data_dir() / "sessions" / "ssh_mac_anna_bot.txt");
  EXPECT_TRUE(fs::is_directory(data_dir() / "sessions"));
  EXPECT_EQ(*agent_session_path("агент-1"), data_dir() / "sessions" / "агент-1.txt");
  EXPECT_EQ(*agent_session_path("a/b c"), data_dir() / "sessions" / "a_b_c.txt");
}

}  // namespace
}  // namespace novra::agents::test
