// One exchange recorded in a history: the user's message known again by its
// id (or, without one, as the newest message of the same minute), the reply
// by the server's stamp, a damaged history never overwritten, and the bytes
// what the history store has always written.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "history_fixture.hpp"
#include "shell/helpers.hpp"
#include "support/temp_home.hpp"
#include "turns/exchange.hpp"
#include "turns/history.hpp"

namespace novra::turns {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Fixture over a temporary home: attachment `a` has no duration and `b` has 1500, so both optional
// states of that field are exercised; every helper works on the history key "k" unless told
// otherwise.
class Exchange : public test::TempHomeTest {
 protected:
  Attachment a{"document", "/s/a.pdf", "a.pdf", "application/pdf", {}};
  Attachment b{"image", "/s/b.png", "b.png", "image/png", 1500};
  std::vector<Message> history(const std::string& key = "k") { return *load_history(key); }
  void put(const std::vector<Message>& list) { ASSERT_TRUE(save_history("k", list)); }
  // Builds a user message with no attachments and a fixed default minute stamp, so repeated calls
  // agree on everything but text and id.
  static Message user(std::string text, std::optional<std::string> mid, std::string ts = "2026-01-01 10:00") {
    return user_message(std::move(text), {}, std::move(mid), std::move(ts));
  }
};

TEST_F(Exchange, MessagesAreBuiltAsTheyAreStored) {
  // The text keeps its surrounding spaces: user_message stores it as given.
  EXPECT_EQ(user_message("  вот  ", {a}, std::string("m1"), "10:00"),
            (Message{"user", "  вот  ", "10:00", {a}, std::string("m1"), std::nullopt, std::nullopt}));
  // Only the server stamp is trimmed; fields run role, text, ts, attachments, mid, serverTs, then
  // the last optional.
  EXPECT_EQ(reply_message("ответ", {b}, " 2030-01-01T10:00:05Z ", "2026-01-01 10:00"),
            (Message{"agent", "ответ", "2026-01-01 10:00", {b}, std::nullopt, std::string("2030-01-01T10:00:05Z"),
                     std::nullopt}));
  EXPECT_FALSE(reply_message("ответ", {}, " \t", "t").serverTs) << "a blank stamp is no stamp";
}

TEST_F(Exchange, AUserMessageWithAnIdIsRecordedOnceAmongTheNewestFifty) {
  ASSERT_EQ(record_user_message("k", user("раз", std::string("m1"))), true);
  // Same id with different text returns false and writes nothing.
  EXPECT_EQ(record_user_message("k", user("другой текст", std::string("m1"))), false) << "the id decides, not the text";
  EXPECT_EQ(record_user_message("k", user("раз", std::string("m2"))), true);
  ASSERT_EQ(history().size(), 2u);

  // Fifty newer messages push the id out of sight: the message goes in again.
  auto list = history();
  // After this the list holds 50 messages: m1, m2 and 48 replies, so m1 is exactly the 50th
  // newest.
  for (int i = 0; i < 48; ++i) list.push_back(reply_message("ответ " + std::to_string(i), {}, "", "t"));
  put(list);
  EXPECT_EQ(record_user_message("k", user("раз", std::string("m1"))), false) << "the 50th newest still counts";
  // A 51st message puts m1 outside the newest fifty, so the same id is recorded again.
  list.push_back(reply_message("ещё", {}, "", "t"));
  put(list);
  EXPECT_EQ(record_user_message("k", user("раз", std::string("m1"))), true);
  EXPECT_EQ(history().back().mid, "m1");
}

TEST_F(Exchange, AUserMessageWithoutAnIdIsRecordedOncePerMinute) {
  std::string now = format_local_time();
  ASSERT_EQ(record_user_message("k", user_message("вот", {a, b}, std::nullopt, now)), true);
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], (Message{"user", "вот", now, {a, b}, {}, {}, {}}));

  // Changing mime and kind leaves path and name equal, so the message still counts as a repeat.
  Attachment a_other_mime = a;
  a_other_mime.mime = "text/plain";
  a_other_mime.kind = "image";
  EXPECT_EQ(record_user_message("k", user_message("вот", {a_other_mime, b}, std::nullopt, now)), false)
      << "only path and name tell files apart";
  EXPECT_EQ(history().size(), 1u);

  // Same files in reversed order are compared position by position and differ.
  EXPECT_EQ(record_user_message("k", user_message("вот", {b, a}, std::nullopt, now)), true)
      << "another order is another message";
  EXPECT_EQ(history().size(), 2u);

  // The same message of an earlier minute is recorded again.
  auto earlier = history();
  // Keeps only the first message and moves it to an old minute, so the newest stored message no
  // longer matches.
  earlier.resize(1);
  earlier[0].ts = "2000-01-01 00:00";
  put(earlier);
  EXPECT_EQ(record_user_message("k", user_message("вот", {a, b}, std::nullopt, now)), true);
  EXPECT_EQ(history().size(), 2u);

  // Only the newest message is looked at, and a road may ask for every
  // message without an id to be recorded.
  ASSERT_TRUE(record_reply("k", reply_message("ответ", {}, "", now)));
  EXPECT_EQ(record_user_message("k", user_message("вот", {a, b}, std::nullopt, now)), true);
  // The newest is now that identical user message, yet kNever records it anyway; count: 2, reply
  // 3, 4, 5.
  EXPECT_EQ(record_user_message("k", user_message("вот", {a, b}, std::nullopt, now), IdlessRepeat::kNever), true);
  EXPECT_EQ(history().size(), 5u);
}

TEST_F(Exchange, AReplyWithAStoredStampIsNotRecordedAgain) {
  ASSERT_EQ(record_reply("k", reply_message("ответ", {}, "S1", "t")), true);
  // reply_message trims " S1 " to "S1", which is already stored, so nothing is written.
  EXPECT_EQ(record_reply("k", reply_message("ответ", {}, " S1 ", "t")), false);
  put([&] {
    auto list = history();
    // Sixty newer messages do not hide the stamp: unlike ids, stamps are searched through the
    // whole history.
    for (int i = 0; i < 60; ++i) list.push_back(user("вопрос " + std::to_string(i), std::nullopt));
    return list;
  }());
  EXPECT_EQ(record_reply("k", reply_message("ответ", {}, "S1", "t")), false) << "however old the stored reply";
  // A user's message with that stamp is no reply; replies without a stamp
  // are all recorded.
  Message stamped_user = user("вопрос", std::nullopt);
  // A stamp on a user message does not block a reply with the same stamp; only replies are
  // compared.
  stamped_user.serverTs = "S2";
  put({stamped_user});
  EXPECT_EQ(record_reply("k", reply_message("ответ", {}, "S2", "t")), true);
  // An empty stamp becomes no stamp, so both identical replies are recorded: stamped user, S2
  // reply, two more gives 4.
  EXPECT_EQ(record_reply("k", reply_message("то же", {}, "", "t")), true);
  EXPECT_EQ(record_reply("k", reply_message("то же", {}, "", "t")), true);
  EXPECT_EQ(history().size(), 4u);
}

TEST_F(Exchange, ANewHistoryIsCreatedAndEveryFieldKept) {
  Message reply{"agent", "ответ", "2026-01-01 10:00", {b}, {}, std::string("S1"), {}};
  // Recording into a key with no history creates it with the reply kept field for field.
  ASSERT_EQ(record_reply("new", reply), true);
  EXPECT_EQ(history("new"), std::vector<Message>{reply});
}

TEST_F(Exchange, ADamagedHistoryIsReportedAndLeftAlone) {
  fs::path file = *history_file_path("k");
  // Invalid JSON stands in the history file before any recording.
  write_file(file, "{broken");
  auto u = record_user_message("k", user("x", std::nullopt));
  ASSERT_FALSE(u);
  // Both recorders fail with the history-parsing error prefix instead of starting a fresh list.
  EXPECT_TRUE(u.error().starts_with("Разбор истории: ")) << u.error();
  auto r = record_reply("k", reply_message("ответ", {}, "", "t"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Разбор истории: ")) << r.error();
  // The damaged bytes are untouched after both failures.
  EXPECT_EQ(read_file(file), "{broken");
}

TEST_F(Exchange, RecordedExchangesAreTheBytesTheStoreHasAlwaysWritten) {
  std::ifstream in(std::string(NOVRA_SOURCE_DIR) + "/tests/turns/golden/history_fixture.json", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream golden;
  golden << in.rdbuf();
  for (const Message& m : fixture::history_messages())
    ASSERT_EQ(m.role == "user" ? record_user_message("k", m) : record_reply("k", m), true) << m.text;
  // Recording one at a time must give the same bytes as the golden file written as one whole list.
  EXPECT_EQ(read_file(*history_file_path("k")), golden.str());
}

}  // namespace
}  // namespace novra::turns
