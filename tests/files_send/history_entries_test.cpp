// The history around a file delivery: an unsent batch message taken out
// again, and a broken history left alone (the exchange itself is recorded
// through turns/exchange.hpp, tested with it).
#include "files/history_entries.hpp"
#include "send_fixture.hpp"
#include "turns/history.hpp"

namespace novra::test {
namespace {

using turns::Attachment;
using turns::Message;

class HistoryEntries : public TempHomeTest {
 protected:
  Attachment a{"document", "/s/a.pdf", "a.pdf", "application/pdf", {}};
  Attachment b{"image", "/s/b.png", "b.png", "image/png", 1500};
  std::vector<Message> history(const std::string& key = "k") { return *turns::load_history(key); }
  void put(std::vector<Message> list) { ASSERT_TRUE(turns::save_history("k", list)); }
};

TEST_F(HistoryEntries, AFileThatCannotBeReadIsLeftAlone) {
  fs::path file = *turns::history_file_path("k");
  write_file(file, "{broken");
  files::history_remove_unsent_user_message("k", "x", {});
  EXPECT_EQ(read_file(file), "{broken");
}

TEST_F(HistoryEntries, OnlyTheNewestUnsentMatchingMessageIsRemoved) {
  auto user = [](std::string text, std::vector<Attachment> files, std::optional<std::string> server = {}) {
    return Message{"user", std::move(text), "2026-01-01 10:00", std::move(files), {}, std::move(server), {}};
  };
  Message older = user("пачка", {a, b});
  older.ts = "2026-01-01 09:00";
  std::vector<Message> start = {older,
                                user("пачка", {a, b}),
                                user("пачка", {a, b}, "srv-1"),
                                user("пачка", {b, a}),
                                Message{"agent", "пачка", "t", {a, b}, {}, {}, {}},
                                user("пачка", {})};
  put(start);

  files::history_remove_unsent_user_message("k", "пачка", {a, b});
  auto h = history();
  std::vector<Message> expected = start;
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(h, expected);

  files::history_remove_unsent_user_message("k", "пачка", {});
  expected.pop_back();
  EXPECT_EQ(history(), expected) << "no files given matches only a message without files";

  files::history_remove_unsent_user_message("k", "другой", {a, b});
  EXPECT_EQ(history(), expected);
}

}  // namespace
}  // namespace novra::test
