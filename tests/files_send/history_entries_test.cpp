// The history around a file delivery: the user's message recorded once per
// minute, the reply appended even past a broken history, and an unsent batch
// message taken out again.
#include "files/history_entries.hpp"
#include "send_fixture.hpp"
#include "shell/helpers.hpp"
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

TEST_F(HistoryEntries, AUserMessageIsRecordedOncePerMinute) {
  ASSERT_TRUE(files::history_add_user_message("k", "вот", {a, b}));
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], (Message{"user", "вот", h[0].ts, {a, b}, {}, {}, {}}));
  std::string ts = h[0].ts;
  if (ts != format_local_time()) GTEST_SKIP() << "the minute changed while the test ran";

  Attachment a_other_mime = a;
  a_other_mime.mime = "text/plain";
  a_other_mime.kind = "image";
  ASSERT_TRUE(files::history_add_user_message("k", "вот", {a_other_mime, b}));
  EXPECT_EQ(history().size(), 1u) << "only path and name tell files apart";

  ASSERT_TRUE(files::history_add_user_message("k", "вот", {b, a}));
  EXPECT_EQ(history().size(), 2u) << "another order is another message";

  // The same message of an earlier minute is recorded again.
  auto earlier = history();
  earlier.resize(1);
  earlier[0].ts = "2000-01-01 00:00";
  put(earlier);
  ASSERT_TRUE(files::history_add_user_message("k", "вот", {a, b}));
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(HistoryEntries, AFileThatCannotBeReadIsReportedAndLeftAlone) {
  fs::path file = *turns::history_file_path("k");
  write_file(file, "{broken");
  auto r = files::history_add_user_message("k", "x", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Разбор истории: ")) << r.error();
  files::history_append_message("k", Message{"agent", "ответ", "t", {}, {}, {}, {}});
  files::history_remove_unsent_user_message("k", "x", {});
  EXPECT_EQ(read_file(file), "{broken");
}

TEST_F(HistoryEntries, AppendCreatesTheFileAndKeepsEveryField) {
  Message reply{"agent", "ответ", "2026-01-01 10:00", {b}, {}, std::string("S1"), {}};
  files::history_append_message("new", reply);
  EXPECT_EQ(history("new"), std::vector<Message>{reply});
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
