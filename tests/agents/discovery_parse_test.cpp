// Reading the discovery script's output and ssh's complaints.
#include <gtest/gtest.h>

#include "agents/discovery.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"

namespace novra::agents {
namespace {

// The target fields are expected back verbatim in each record's suggestedConnector. kDest is
// passed separately and is expected unchanged in record.machine, so the two are never derived from
// each other.
const SshTarget kTarget{.host = "10.0.0.5", .port = 2222, .user = "alice", .keyPath = "/k/id"};
const std::string kDest = "alice@10.0.0.5";

// Builds one ===DIR=== section in the order the parser reads it: folder, a line fixed at "1",
// modification time, memory flag, role. A record needs all five lines; the "short block" cases
// below drop some of them.
std::string block(const std::string& dir, const std::string& mt, const std::string& mem,
                  const std::string& role) {
  return "===DIR===\n" + dir + "\n1\n" + mt + "\n" + mem + "\n" + role + "\n";
}

// The four sections are DIR blocks, TMUX lines of session-tab-folder, PROC lines of one folder per
// running process, and MODEL lines of folder-tab-model. Here "running" comes from the tmux match
// alone, so pid stays empty.
TEST(ParseSshOutput, FullRecordFromAllFourSections) {
  std::string out = block("/home/u/.claude-dev", "1700000000", "1", "Backend work") +
                    "===TMUX===\ndev\t/home/u/.claude-dev\n===PROC===\n===MODEL===\n"
                    "/home/u/.claude-dev\tclaude-sonnet-4\n";
  auto list = parse_ssh_output(out, kTarget, kDest);
  ASSERT_EQ(list.size(), 1u);
  const auto& a = list[0];
  EXPECT_EQ(a.name, "dev");
  EXPECT_EQ(a.configDir, "/home/u/.claude-dev");
  EXPECT_EQ(a.machine, kDest);
  EXPECT_TRUE(a.running);
  EXPECT_EQ(a.tmuxSession, "dev");
  EXPECT_FALSE(a.pid);
  EXPECT_TRUE(a.hasMemory);
  EXPECT_EQ(a.role, "Backend work");
  EXPECT_EQ(a.model, "claude-sonnet-4");
  // The raw seconds go through local_time_text on both sides, so the expectation follows the test
  // machine's time zone just as the parser does.
  EXPECT_EQ(a.lastActivity, model::local_time_text(1700000000));
  // Host, port, user and key come from kTarget, not from kDest; kind is "ssh" for every parsed
  // record.
  EXPECT_EQ(a.suggestedConnector,
            (Connector{.kind = "ssh", .configDir = "/home/u/.claude-dev", .host = "10.0.0.5",
                       .port = 2222, .user = "alice", .keyPath = "/k/id"}));
}

// tmux reports the folder with "~" instead of the absolute path. It still matches because
// same_file_name compares only the last components, both ".claude-dev".
TEST(ParseSshOutput, TildeSessionMatchesByLastComponent) {
  std::string out = block("/home/u/.claude-dev", "0", "0", "") +
                    "===TMUX===\nwork\t~/.claude-dev\n===PROC===\n===MODEL===\n";
  auto list = parse_ssh_output(out, kTarget, kDest);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].running);
  EXPECT_EQ(list[0].tmuxSession, "work");
  // A modification time of "0", a memory flag of "0" and an empty role line each leave their field
  // unset.
  EXPECT_FALSE(list[0].lastActivity) << "a time of 0 is no activity";
  EXPECT_FALSE(list[0].role);
  EXPECT_FALSE(list[0].hasMemory);
}

// A PROC folder with no DIR block still becomes a record. It is listed twice but yields one
// record, and the trailing slash on the dev line still matches its block.
TEST(ParseSshOutput, ProcessesWithoutBlocks) {
  std::string out = block("/home/u/.claude-dev", "5", "0", "") +
                    "===TMUX===\n===PROC===\n/srv/agents/.claude-ops\n/srv/agents/.claude-ops\n"
                    "/home/u/.claude-dev/\n===MODEL===\n/srv/agents/.claude-ops/\tclaude-opus-4\n";
  auto list = parse_ssh_output(out, kTarget, kDest);
  // Block records come first, then the record created from the process list alone.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].configDir, "/home/u/.claude-dev");
  EXPECT_TRUE(list[0].running) << "its process is listed with a trailing slash";
  // The name is the last component with its ".claude-" prefix dropped. The model is matched even
  // though its MODEL line carries a trailing slash.
  const auto& ops = list[1];
  EXPECT_EQ(ops.name, "ops");
  EXPECT_EQ(ops.configDir, "/srv/agents/.claude-ops");
  EXPECT_TRUE(ops.running);
  EXPECT_FALSE(ops.role);
  EXPECT_FALSE(ops.lastActivity);
  EXPECT_FALSE(ops.hasMemory);
  EXPECT_EQ(ops.model, "claude-opus-4");
  EXPECT_EQ(ops.suggestedConnector.configDir, "/srv/agents/.claude-ops");
}

// For MODEL lines the first one for a folder is kept, and later ones are ignored, including one
// with an empty model. For TMUX lines the later session replaces the earlier one.
TEST(ParseSshOutput, FirstModelLineWinsLaterSessionLineWins) {
  std::string out = block("/h/.claude-a", "1", "0", "") +
                    "===TMUX===\nold\t/h/.claude-a\nnew\t/h/.claude-a\n===PROC===\n===MODEL===\n"
                    "/h/.claude-a\tclaude-first\n/h/.claude-a\tclaude-second\n/h/.claude-a\t\n";
  auto list = parse_ssh_output(out, kTarget, kDest);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].model, "claude-first");
  EXPECT_EQ(list[0].tmuxSession, "new");
}

// Each case gives the number of records that survive. Unreadable parts are skipped rather than
// failing the whole parse, for example a non-numeric time "x" still yields a record.
TEST(ParseSshOutput, DamagedOutputGivesWhatCanBeRead) {
  struct Case {
    std::string name, output;
    size_t records;
  } cases[] = {
      {"no markers", "Welcome to the machine\nlast login: yesterday\n", 0},
      {"empty", "", 0},
      {"short block", "===DIR===\n/h/.claude-a\n1\n5\n", 0},
      {"short block then a whole one",
       "===DIR===\n/h/.claude-a\n1\n===DIR===\n/h/.claude-b\n1\n5\n0\nrole\n", 1},
      {"duplicate blocks", block("/h/.claude-a", "1", "0", "") + block("/h/.claude-a", "1", "0", ""), 1},
      {"empty folder line", block("  ", "1", "0", ""), 0},
      {"text before the first block", "noise\n" + block("/h/.claude-a", "x", "1", ""), 1},
      {"sessions without a tab or folder", "===TMUX===\nlonely\nx\t\n===PROC===\n", 0},
      {"CRLF line ends", "===DIR===\r\n/h/.claude-a\r\n1\r\n7\r\n1\r\nRole\r\n===TMUX===\r\n", 1},
  };
  // Only the record count is checked per case; the CRLF record's fields are checked below.
  for (const auto& c : cases) {
    auto list = parse_ssh_output(c.output, kTarget, kDest);
    EXPECT_EQ(list.size(), c.records) << c.name;
  }
  // Index 8 is the CRLF case, so reordering the array must update it.
  auto crlf = parse_ssh_output(cases[8].output, kTarget, kDest);
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].configDir, "/h/.claude-a");
  EXPECT_EQ(crlf[0].role, "Role");
  // The memory flag reads as "1" only once the trailing \r is stripped from each line.
  EXPECT_TRUE(crlf[0].hasMemory);
}

// 100 two-byte letters make 200 bytes. Cutting to 80 characters leaves 160 bytes, which shows the
// cut counts characters and never splits one.
TEST(ParseSshOutput, RoleIsCutToEightyCharactersNotBytes) {
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "ж";
  auto list = parse_ssh_output(block("/h/.claude-a", "1", "0", cyr), kTarget, kDest);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].role);
  EXPECT_EQ(model::char_count(*list[0].role), 80u);
  EXPECT_EQ(list[0].role->size(), 160u);
}

// The folder's last two bytes are invalid UTF-8. After lossy_utf8 each becomes one replacement
// character, and the name, taken after ".claude-", is exactly those two characters.
TEST(ParseSshOutput, InvalidUtf8FolderNamesSurviveAsReplacementText) {
  // The runner decodes ssh's output lossily before parsing.
  std::string folder = "/h/.claude-\xff\xfe";
  auto list = parse_ssh_output(lossy_utf8(block(folder, "1", "0", "")), kTarget, kDest);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Empty or whitespace-only stderr gives the generic message. Known ssh phrases map to fixed
// messages. Anything else gives its first line, skipping the "Permanently added" warning line, cut
// to 160 characters (200 x's become 160).
TEST(SshFailureCause, Rules) {
  struct Case {
    std::string err, cause;
  } cases[] = {
      {"", "соединение не установлено (проверьте host, порт, ключ и доступность машины)"},
      {"  \n ", "соединение не установлено (проверьте host, порт, ключ и доступность машины)"},
      {"alice@h: Permission denied (publickey).", "доступ запрещён — проверьте пользователя и SSH-ключ"},
      {"ssh: connect to host h port 22: Connection timed out", "таймаут соединения — машина недоступна"},
      {"Connection timed out during banner exchange", "таймаут соединения — машина недоступна"},
      {"ssh: Could not resolve hostname nowhere: Name or service not known",
       "не удалось разрешить имя хоста"},
      {"ssh: connect to host h port 22: Connection refused", "соединение отклонено — SSH-порт закрыт"},
      {"first problem\r\nsecond line", "first problem"},
      {"Warning: Permanently added '[h]:22' (ED25519) to the list of known hosts.\nkex failed",
       "kex failed"},
      {std::string(200, 'x'), std::string(160, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_failure_cause(c.err), c.cause) << c.err;
}

// A ".claude-" prefix is dropped only when text follows it: ".claude-" stays "claude-". A bare
// ".claude" loses only its dot. Backslashes count as separators, a trailing slash is ignored, and
// a name without a dot is kept as is.
TEST(DiscoveredAgentName, FromFolder) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"C:\\Users\\anna\\.claude-work", "work"}, {"/home/u/.claude", "claude"},
      {"/home/u/.claude-", "claude-"},           {"/home/u/.claudebot", "claudebot"},
      {"agents", "agents"},                      {"/home/u/.claude-dev/", "dev"},
      {"~/.claude-x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(discovered_agent_name(c.path), c.name) << c.path;
}

// Either separator style and a trailing slash are accepted. When the last component is empty ("/"
// or ""), nothing matches, not even an identical string.
TEST(SameFileName, ComparesLastComponents) {
  EXPECT_TRUE(same_file_name("~/.claude-dev", "/home/u/.claude-dev"));
  EXPECT_TRUE(same_file_name("C:\\x\\.claude-dev", "/home/u/.claude-dev/"));
  EXPECT_FALSE(same_file_name("/a/.claude-dev", "/a/.claude-ops"));
  EXPECT_FALSE(same_file_name("/", "/"));
  EXPECT_FALSE(same_file_name("", ""));
}

// Blank lines and lines of only '#' are skipped. One leading run of '#' plus spaces is stripped,
// so "# # Notes" keeps "# Notes". The result is cut to 80 characters, and nullopt means no line
// qualified.
TEST(RoleFromClaudeMd, FirstMeaningfulLine) {
  EXPECT_EQ(role_from_claude_md("\n###\n##  Project Alpha\nmore"), "Project Alpha");
  EXPECT_EQ(role_from_claude_md("# # Notes\n"), "# Notes");
  EXPECT_EQ(role_from_claude_md(""), std::nullopt);
  EXPECT_EQ(role_from_claude_md("  \n#\n"), std::nullopt);
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "я";
  EXPECT_EQ(role_from_claude_md(cyr), model::first_chars(cyr, 80));
}

}  // namespace
}  // namespace novra::agents
