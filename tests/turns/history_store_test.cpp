// The history store as files and memory meet: what it writes is the whole
// writer's text byte for byte however the save came about, an unchanged
// file is not parsed again, and a file changed by anyone else is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "history_fixture.hpp"
#include "model/message.hpp"
#include "shell/atomic_write.hpp"
#include "support/temp_home.hpp"
#include "turns/history.hpp"
#include "turns/record_json.hpp"

namespace novra::turns {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(NOVRA_SOURCE_DIR) + "/tests/turns/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file's time stamps only tell changes apart once the file system's clock
// has moved on (see shell/file_identity.hpp): files written by hand here
// are let age past that before they may be kept.
void let_age() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

Message note(std::string text) {
  return Message{"user", std::move(text), "2026-01-02 03:04", {}, std::nullopt, std::nullopt, std::nullopt};
}

// Appends messages in one change of the history, as the exchange door's
// writes do.
Status append_messages(std::string_view key, std::vector<Message> messages) {
  return change_history(key, [&](std::vector<Message>& history) -> std::optional<std::size_t> {
    std::size_t from = history.size();
    for (auto& m : messages) history.push_back(std::move(m));
    return from;
  });
}

class HistoryStore : public test::TempHomeTest {
 protected:
  ~HistoryStore() override { history_testing::set_budget(0); }
  fs::path file(const std::string& key) { return home.data_dir() / "history" / (safe_file_stem(key) + ".json"); }
  // The file, get_history and a fresh reading of the file all hold exactly
  // what writing `expected` whole gives.
  void holds(const std::string& key, const std::vector<Message>& expected, const std::string& step) {
    EXPECT_EQ(read_file(file(key)), model::serialize_message_list_pretty(expected)) << step;
    EXPECT_EQ(history_json(key).value(), model::serialize_message_list(expected)) << step;
    auto fresh = model::read_message_list(read_file(file(key)));
    ASSERT_TRUE(fresh) << step;
    EXPECT_EQ(model::serialize_message_list(*fresh), model::serialize_message_list(expected)) << step;
  }
};

TEST_F(HistoryStore, EverySaveWritesTheWholeWritersText) {
  auto all = fixture::history_messages();  // a b c d e f
  Message a0 = all[0], e0 = all[4];
  a0.serverTs.reset();
  e0.serverTs.reset();
  std::vector<Message> expected{a0, all[1]};
  ASSERT_TRUE(save_history("k", expected));
  holds("k", expected, "whole save");

  ASSERT_TRUE(append_messages("k", {all[2]}));
  expected.push_back(all[2]);
  holds("k", expected, "an append");

  ASSERT_TRUE(append_messages("k", {note("уйдёт")}));
  ASSERT_TRUE(change_history("k", [](std::vector<Message>& h) -> std::optional<std::size_t> {
    h.pop_back();
    return h.size();
  }));
  holds("k", expected, "the last message removed");

  ASSERT_TRUE(append_messages("k", {note("заменится")}));
  ASSERT_TRUE(change_history("k", [&](std::vector<Message>& h) -> std::optional<std::size_t> {
    h.back() = all[3];
    return h.size() - 1;
  }));
  expected.push_back(all[3]);
  holds("k", expected, "the last message replaced");

  ASSERT_TRUE(append_messages("k", {e0, all[5]}));
  stamp_user_message("k", "user", std::string("m-e"), "", *all[4].serverTs);
  expected.push_back(all[4]);
  expected.push_back(all[5]);
  holds("k", expected, "a stamp one before the end");

  stamp_user_message("k", "user", std::string("m-a"), "", *all[0].serverTs);
  expected[0] = all[0];
  holds("k", expected, "a stamp at the beginning");

  ASSERT_TRUE(change_history("k", [](std::vector<Message>&) { return std::optional<std::size_t>(); }));
  holds("k", expected, "a change that changed nothing");

  // Whole lists saved over it: one with its end changed, one shorter, one
  // the same.
  auto changed = expected;
  changed[4].text = "другой вопрос";
  changed.push_back(note("дописано"));
  ASSERT_TRUE(save_history("k", changed));
  holds("k", changed, "a whole list with its end changed");
  changed.resize(2);
  ASSERT_TRUE(save_history("k", changed));
  holds("k", changed, "a shorter whole list");
  ASSERT_TRUE(save_history("k", expected));
  ASSERT_TRUE(save_history("k", expected));
  holds("k", expected, "the same whole list again");

  // What the earlier store wrote for the same history, and answered.
  EXPECT_EQ(read_file(file("k")), golden("history_fixture.json"));
  EXPECT_EQ(history_json("k").value(), golden("history_fixture.compact.json"));
}

TEST_F(HistoryStore, AnUnchangedFileIsParsedOnce) {
  auto all = fixture::history_messages();
  write_file(file("k"), model::serialize_message_list_pretty(all));
  let_age();
  std::size_t before = history_testing::files_parsed();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(load_history("k")->size(), all.size());
    EXPECT_EQ(history_json("k").value(), golden("history_fixture.compact.json"));
  }
  ASSERT_TRUE(append_messages("k", {note("ответ")}));
  stamp_user_message("k", "user", std::nullopt, "ответ", "T1");
  all.push_back(note("ответ"));
  all.back().serverTs = "T1";
  holds("k", all, "after the changes");
  EXPECT_EQ(history_testing::files_parsed(), before + 1);
}

// Another program (or a second copy of this one) saves through the same
// crash-safe writer: its rename gives the file a new inode, so even a
// rewrite of the same size within the same tick of the clock is seen.
TEST_F(HistoryStore, AFileReplacedOrRemovedByAnotherWriterIsReadAnew) {
  ASSERT_TRUE(save_history("k", {note("первый текст")}));
  EXPECT_EQ(load_history("k")->at(0).text, "первый текст");
  std::string other = model::serialize_message_list_pretty({note("другой текст")});
  ASSERT_EQ(other.size(), read_file(file("k")).size());
  ASSERT_TRUE(write_file_atomic(file("k"), other));
  EXPECT_EQ(load_history("k")->at(0).text, "другой текст");

  // A file changed in place, right after it was read, with the same size:
  // its time stamps may not tell, so what was read from it is not kept.
  write_file(file("k"), model::serialize_message_list_pretty({note("третий текст")}));
  EXPECT_EQ(load_history("k")->at(0).text, "третий текст");
  write_file(file("k"), model::serialize_message_list_pretty({note("шестой текст")}));
  EXPECT_EQ(load_history("k")->at(0).text, "шестой текст");

  ASSERT_TRUE(append_messages("k", {note("ещё")}));
  fs::remove(file("k"));  // a clear, here or from another device
  EXPECT_TRUE(load_history("k")->empty());
  EXPECT_EQ(history_json("k").value(), "[]");
  ASSERT_TRUE(append_messages("k", {note("после очистки")}));
  holds("k", {note("после очистки")}, "after the clear");
}

// A file another program wrote in a layout of its own is rewritten whole in
// this one's at the next save, as before, never continued in place.
TEST_F(HistoryStore, AFileInAnotherLayoutIsRewrittenWhole) {
  std::vector<Message> theirs{note("их"), note("тоже их")};
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"compact", model::serialize_message_list(theirs)},
      {"escapes and an unknown key",
       "[\n  {\n    \"role\": \"user\",\n    \"text\": \"\\u0438\\u0445\",\n    \"ts\": \"2026-01-02 03:04\",\n"
       "    \"x\": 1\n  },\n  {\n    \"role\": \"user\",\n    \"text\": \"тоже их\",\n    \"ts\": \"2026-01-02 "
       "03:04\"\n  }\n]"},
  };
  for (const auto& c : cases) {
    write_file(file("k"), c.text);
    let_age();
    ASSERT_TRUE(append_messages("k", {note("наше")})) << c.name;
    holds("k", {theirs[0], theirs[1], note("наше")}, c.name);
    ASSERT_TRUE(append_messages("k", {note("и ещё")})) << c.name;
    holds("k", {theirs[0], theirs[1], note("наше"), note("и ещё")}, c.name);
  }
}

TEST_F(HistoryStore, AFailedSaveLeavesTheFileAndTheMessagesAsTheyWere) {
  std::vector<Message> before{note("раз"), note("два")};
  ASSERT_TRUE(save_history("k", before));
  std::string file_before = read_file(file("k"));
  {
    atomic_write_testing::ScopedHooks no_space([](atomic_write_testing::FileOp op, const fs::path&) {
      return op == atomic_write_testing::FileOp::TempWrite ? ENOSPC : 0;
    });
    EXPECT_FALSE(append_messages("k", {note("не влезло")}));
    EXPECT_FALSE(save_history("k", {note("тоже")}));
  }
  EXPECT_EQ(read_file(file("k")), file_before);
  EXPECT_EQ(load_history("k").value(), before);
  ASSERT_TRUE(append_messages("k", {note("три")}));
  holds("k", {note("раз"), note("два"), note("три")}, "after the failure");
}

TEST_F(HistoryStore, KeptHistoriesStayWithinTheirBudget) {
  std::vector<Message> some(50, note(std::string(400, 'x')));
  for (int i = 0; i < 6; ++i) write_file(file("k" + std::to_string(i)), model::serialize_message_list_pretty(some));
  let_age();
  std::size_t one = read_file(file("k0")).size();
  history_testing::set_budget(one * 3);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(load_history("k" + std::to_string(i))->size(), some.size());
  EXPECT_LE(history_testing::kept_bytes(), one * 3 + 50 * sizeof(Message) * 3);
  EXPECT_GT(history_testing::kept_bytes(), 0u);
  std::size_t parsed = history_testing::files_parsed();
  (void)load_history("k5");  // the newest is still there
  EXPECT_EQ(history_testing::files_parsed(), parsed);
  (void)load_history("k0");  // the oldest went
  EXPECT_EQ(history_testing::files_parsed(), parsed + 1);
}

TEST_F(HistoryStore, ReadersAndWritersAtOnceSeeWholeHistories) {
  ASSERT_TRUE(save_history("k", {}));
  constexpr int kWriters = 4, kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    std::size_t last = 0;
    while (!done) {
      auto text = history_json("k");
      auto parsed = nlohmann::json::parse(text.value_or("x"), nullptr, false);
      if (!parsed.is_array() || parsed.size() < last) ++torn;
      else last = parsed.size();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(append_messages("k", {note(std::to_string(w) + "-" + std::to_string(i))}));
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto all = load_history("k").value();
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kEach));
  holds("k", all, "after all writers");
}

// Big histories are read and written in parts at once: the result, and the
// fault named for a damaged one, are those of doing it whole.
TEST(HistoryText, BigHistoriesReadInPartsAsWhole) {
  std::vector<Message> big;
  auto all = fixture::history_messages();
  while (big.size() < 12000) big.insert(big.end(), all.begin(), all.end());
  std::string pretty = model::serialize_message_list_pretty(big);
  ASSERT_GT(pretty.size(), 8u << 20);

  std::vector<std::string> compact;
  auto read = read_messages_text(pretty, &compact);
  auto whole = model::read_message_list(pretty);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(model::serialize_message_list(*read), model::serialize_message_list(*whole));
  EXPECT_EQ(join_compact(compact), model::serialize_message_list(*whole));
  EXPECT_EQ(messages_json(*whole), model::serialize_message_list(*whole));
  std::vector<std::size_t> starts, starts_at_once;
  EXPECT_EQ(write_messages_file(big, starts), pretty);
  (void)model::serialize_message_list_pretty(big, 0, big.size(), starts_at_once);
  EXPECT_EQ(starts, starts_at_once);

  std::string flat = model::serialize_message_list(big);  // no places to cut
  EXPECT_EQ(model::serialize_message_list(read_messages_text(flat).value()), model::serialize_message_list(*whole));

  struct Damage {
    const char* name;
    std::size_t at;
    std::string with;
  } damages[] = {
      {"a missing field deep inside", pretty.find("\"role\"", pretty.size() * 3 / 5), "\"rolf\""},
      {"a cut at the end", pretty.size() - 3, "  "},
      {"a comma for a bracket", pretty.rfind('}'), ","},
      {"a byte that is not UTF-8", pretty.find("Привет", pretty.size() / 3), "\xff\xff"},
  };
  for (const auto& d : damages) {
    std::string bad = pretty;
    bad.replace(d.at, d.with.size(), d.with);
    auto parts = read_messages_text(bad);
    auto at_once = model::read_message_list(bad);
    ASSERT_FALSE(parts) << d.name;
    ASSERT_FALSE(at_once) << d.name;
    EXPECT_EQ(parts.error(), at_once.error()) << d.name;
  }
}

}  // namespace
}  // namespace novra::turns
