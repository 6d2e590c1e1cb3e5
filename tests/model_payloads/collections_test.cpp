// The list rules: push tokens, report stamping, the history filter, the
// ZURA filters, hire pruning, secret keys and the small checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/collections.hpp"
#include "model/json_writer.hpp"
#include "model/plain_values.hpp"

namespace novra::model {
namespace {

using nlohmann::json;

// value() throws on text that does not parse, so use this only for times inside the TimePoint
// range; 2999 fails, as a later test shows.
TimePoint at(const char* text) { return parse_rfc3339(text).value(); }

// Output is always UTC with "+00:00", and the fraction is padded to 3, 6 or 9 digits. ".1" becomes
// ".100", ".000001" keeps 6 digits, and ".1234567" needs 9, giving ".123456700".
TEST(TimeText, WritesTheFewestFractionDigits) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-03-01T09:30:15Z", "2025-03-01T09:30:15+00:00"},
      {"2025-03-01T09:30:15.1Z", "2025-03-01T09:30:15.100+00:00"},
      {"2025-03-01T09:30:15.000001Z", "2025-03-01T09:30:15.000001+00:00"},
      {"2025-03-01T09:30:15.1234567+00:00", "2025-03-01T09:30:15.123456700+00:00"},
      {"2025-03-01T12:30:15+03:00", "2025-03-01T09:30:15+00:00"},
      {"2025-03-01 02:00:00-07:30", "2025-03-01T09:30:00+00:00"},
      {"2024-02-29t23:59:60z", "2024-03-01T00:00:00+00:00"},
  };
  // Offsets are folded in: 12:30:15+03:00 becomes 09:30:15, and 02:00-07:30 becomes 09:30. A space
  // may replace "T", lowercase t and z are read, and second 60 rolls into the next day, so
  // 2024-02-29 23:59:60 gives 2024-03-01 00:00:00.
  for (const auto& c : cases) EXPECT_EQ(utc_time_text(at(c.in)), c.out) << c.in;
}

TEST(TimeText, InstantsReachEveryYearTheTextCanName) {
  // Past 2261 (where the nanosecond count ends) and before 1678 a time is
  // still a time: read, ordered and written back.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2999-01-01T00:00:00Z", "2999-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999999+00:00", "9999-12-31T23:59:59.999999999+00:00"},
      {"0000-01-01T03:00:00.5+03:00", "0000-01-01T00:00:00.500+00:00"},
      {"1601-01-01T00:00:00Z", "1601-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // The instant parser reads years 0000 to 9999 with fraction and offset, so year 0 at
    // 03:00:00.5+03:00 is midnight plus half a second.
    auto t = parse_rfc3339_instant(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(utc_time_text(*t), c.out) << c.in;
  }
  EXPECT_FALSE(parse_rfc3339("2999-01-01T00:00:00Z"));  // past what a TimePoint holds
  auto t = [](const char* text) { return parse_rfc3339_instant(text).value(); };
  // Instants stay ordered beyond the TimePoint range, down to one nanosecond. Equal instants
  // compare equal whatever offset they were written with.
  EXPECT_LT(t("2261-12-31T23:59:59Z"), t("2999-01-01T00:00:00Z"));
  EXPECT_LT(t("2999-01-01T00:00:00Z"), t("2999-01-01T00:00:00.000000001Z"));
  EXPECT_EQ(t("2999-01-01T03:00:00+03:00"), t("2999-01-01T00:00:00Z"));
  // instant_of keeps the fraction, also below the epoch: 00:00:00.25 minus one second is
  // 23:59:59.25 of the day before, not 23:59:58.75.
  EXPECT_EQ(instant_of(at("2026-03-05T12:00:00.25Z")), t("2026-03-05T12:00:00.25Z"));
  EXPECT_EQ(instant_of(at("1970-01-01T00:00:00.25Z") - std::chrono::seconds{1}), t("1969-12-31T23:59:59.25Z"));
  // 2999 is not a leap year, so February 29 is refused even in the wider range.
  EXPECT_FALSE(parse_rfc3339_instant("2999-02-29T00:00:00Z"));

  // Adding holds at the last second the text form can name.
  const Instant now = t("2030-05-01T10:00:00.5Z");
  // Thirty days from 2030-05-01 10:00:00.5 lands on 2030-05-31 with the fraction kept. Sums past
  // the end clamp to 9999-12-31T23:59:59 and drop the fraction, even with seconds::max(), where
  // plain addition would overflow.
  EXPECT_EQ(utc_time_text(instant_after(now, std::chrono::days{30})), "2030-05-31T10:00:00.500+00:00");
  EXPECT_EQ(utc_time_text(instant_after(now, std::chrono::days{4294967295LL})), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(utc_time_text(instant_after(now, std::chrono::seconds::max())), "9999-12-31T23:59:59+00:00");
}

TEST(TimeText, RefusesWhatIsNotATime) {
  const char* bad[] = {"",
                       "2025-03-01",
                       "2025-03-01T09:30:15",
                       "2025-03-01T09:30:15+0000",
                       "2025-02-29T09:30:15Z",
                       "2025-13-01T09:30:15Z",
                       "2025-03-01T24:00:00Z",
                       "2025-03-01T09:30:15.Z",
                       "2025-03-01T09:30:15Z ",
                       "2025-03-01 09:30",
                       "x2025-03-01T09:30:15Z"};
  // Refused here: a date alone, no offset, an offset without a colon, 2025-02-29, month 13, hour
  // 24, a dot with no digits, a trailing space, missing seconds and leading text.
  for (const char* b : bad) EXPECT_FALSE(parse_rfc3339(b)) << b;
}

TEST(Collections, PushTokensSkipRevokedExpiredAndTokenless) {
  TimePoint now = at("2026-03-05T12:00:00Z");
  auto dev = [](const char* id, bool revoked, std::optional<std::string> expires, std::optional<std::string> apns) {
    return DeviceRecord{id, "n", "h", "p", std::move(expires), std::nullopt, revoked, std::move(apns)};
  };
  std::vector<DeviceRecord> devices = {
      dev("never-expires", false, std::nullopt, "t1"),
      dev("revoked", true, std::nullopt, "t2"),
      dev("expired", false, "2026-03-05T11:59:59.999+00:00", "t3"),
      dev("expires-now", false, "2026-03-05T15:00:00+03:00", "t4"),
      dev("later", false, "2026-03-05T12:00:00.001Z", "t5"),
      dev("unreadable-expiry", false, "soon", "t6"),
      dev("no-token", false, std::nullopt, std::nullopt),
      dev("revoked-unreadable", true, "soon", "t8"),
      dev("far-future", false, "2999-01-01T00:00:00+00:00", "t9"),
      dev("long-ago", false, "1601-01-01T00:00:00+00:00", "t10"),
  };
  // A token is collected when the device is not revoked, has a token and expires after now.
  // "expires-now" (15:00+03:00, which is 12:00Z) is dropped because equal counts as expired, while
  // "later", 1 ms after now, is kept. An unreadable expiry keeps the token, a revoked device never
  // does, and 2999 is read as a time beyond the TimePoint range.
  EXPECT_EQ(collect_push_tokens(devices, now), (std::vector<std::string>{"t1", "t5", "t6", "t9"}));
}

TEST(Collections, ErrorReportsAreStamped) {
  std::vector<json> reports = {json{{"loginType", "x"}, {"deviceId", "own"}, {"m", 1}}, json{{"m", 2}}, "text", 5};
  // loginType is overwritten with "novra" even when present, deviceId is added only when missing,
  // and non-object reports pass through unchanged.
  stamp_error_reports(reports, "dev-9");
  EXPECT_EQ(write_json(json(reports)),
            R"([{"deviceId":"own","loginType":"novra","m":1},{"deviceId":"dev-9","loginType":"novra","m":2},"text",5])");
  std::vector<json> no_id = {json{{"m", 2}}};
  // An empty device id adds no deviceId key at all.
  stamp_error_reports(no_id, "");
  EXPECT_EQ(write_json(json(no_id)), R"([{"loginType":"novra","m":2}])");
}

TEST(Collections, UploadFilesPutContentFirst) {
  // Keys come out sorted, so contentBase64 precedes filename; empty content and non-ASCII names
  // are written as given.
  EXPECT_EQ(write_json(collect_upload_files({{"a.txt", "YQ=="}, {"б.pdf", ""}})),
            R"([{"contentBase64":"YQ==","filename":"a.txt"},{"contentBase64":"","filename":"б.pdf"}])");
}

// Holds the three fields the key lambda reads; the filter accepts any row type once a function
// maps it to a HistoryEntryKey.
struct Entry {
  std::string role, text, ts;
};

// Takes entries by value, filters that copy and joins the surviving texts with commas, so each
// case starts from the same history.
std::string kept(std::vector<Entry> entries, std::optional<std::string> mark, std::vector<DeletedEntry> skip) {
  drop_cleared_and_deleted(entries, mark, skip, [](const Entry& e) { return HistoryEntryKey{e.role, e.text, e.ts}; });
  std::string out;
  for (const Entry& e : entries) out += (out.empty() ? "" : ",") + e.text;
  return out;
}

// Entries at or before the mark are dropped by instant, not by text. Entries with an empty or
// unreadable time (d, f) always stay. The 2999 mark drops no more than the 12:00 mark, because no
// entry lies between them.
TEST(Collections, ClearMarkComparesInstants) {
  std::vector<Entry> h = {{"user", "a", "2026-03-05T10:00:00Z"},
                          {"agent", "b", "2026-03-05T11:08:00.123Z"},
                          {"user", "c", "2026-03-05T11:08:00.5+00:00"},
                          {"user", "d", ""},
                          {"agent", "e", "2026-03-05T14:08:00.2+03:00"},
                          {"user", "f", "not a time"}};
  const struct {
    std::optional<std::string> mark;
    const char* kept;
  } cases[] = {
      {std::nullopt, "a,b,c,d,e,f"},
      {"2026-03-05T11:08:00.123Z", "c,d,e,f"},  // the equal instant goes
      // e is 11:08:00.2 UTC written with +03:00: the same instant as the mark,
      // though its text sorts after it.
      {"2026-03-05T11:08:00.200+00:00", "c,d,f"},
      {"2026-03-05T12:00:00Z", "d,f"},
      {"2999-01-01T00:00:00Z", "d,f"},  // a mark past 2261 is a time too
      {"garbage", "a,b,c,d,e,f"},  // a mark that is no time drops nothing
      {"", "a,b,c,d,e,f"},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(h, c.mark, {}), c.kept) << c.mark.value_or("(none)");
}

TEST(Collections, UntimedSkipEntryNeverReachesPastAClear) {
  // "ok" was deleted before the chat was cleared; a new "ok" after the clear
  // stays visible.
  std::vector<Entry> h = {{"user", "ok", "2026-03-05T10:00:00Z"}, {"user", "ok", "2026-03-05T13:00:00Z"}};
  // The clear drops the 10:00 "ok", which still counts as the oldest match, so the untimed skip
  // entry is used up on it and the 13:00 "ok" survives.
  EXPECT_EQ(kept(h, "2026-03-05T12:00:00Z", {{"user", "ok", std::nullopt}}), "ok");
  // Without a mark, the same skip entry drops the 10:00 message and leaves the later one.
  EXPECT_EQ(kept(h, std::nullopt, {{"user", "ok", std::nullopt}}), "ok");
  EXPECT_EQ(kept(h, std::nullopt, {}), "ok,ok");
}

// A timed skip entry needs role, text and ts to match exactly, case included. An entry with an
// empty ts is treated as untimed, and each untimed entry removes one more match, oldest first.
TEST(Collections, SkipListDropsMatchingMessages) {
  std::vector<Entry> h = {{"user", "ok", "t1"}, {"agent", "ok", "t2"}, {"user", "ok", "t3"},
                          {"user", "hi", "t4"}, {"user", "ok", "t5"}};
  const struct {
    std::vector<DeletedEntry> skip;
    const char* kept;  // by timestamp
  } cases[] = {
      {{{"user", "ok", "t3"}}, "t1,t2,t4,t5"},
      {{{"user", "ok", "t9"}}, "t1,t2,t3,t4,t5"},
      {{{"User", "ok", "t3"}}, "t1,t2,t3,t4,t5"},
      // Without a time stamp: only the oldest match goes, not every "ok".
      {{{"user", "ok", std::nullopt}}, "t2,t3,t4,t5"},
      {{{"user", "ok", ""}}, "t2,t3,t4,t5"},
      // Two such entries stand for two messages.
      {{{"user", "ok", std::nullopt}, {"user", "ok", ""}}, "t2,t4,t5"},
      // The untimed entry stands for the oldest match even when a timed
      // entry drops that one too: it never reaches a newer message.
      {{{"user", "ok", std::nullopt}, {"user", "ok", "t1"}}, "t2,t3,t4,t5"},
      {{{"user", "ok", std::nullopt}, {"user", "ok", "t3"}}, "t2,t4,t5"},
      {{{"agent", "ok", std::nullopt}}, "t1,t3,t4,t5"},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries = h;
    drop_cleared_and_deleted(entries, std::nullopt, c.skip,
                             [](const Entry& e) { return HistoryEntryKey{e.role, e.text, e.ts}; });
    std::string out;
    for (const Entry& e : entries) out += (out.empty() ? "" : ",") + e.ts;
    EXPECT_EQ(out, c.kept);
  }
}

// A URL makes the connector "http"; without one it is "local" with no URL, so the URL checks below
// see either a URL or none.
Agent agent(const char* id, std::optional<std::string> url = std::nullopt) {
  Agent a;
  a.id = id;
  a.connector.kind = url ? "http" : "local";
  a.connector.url = std::move(url);
  return a;
}

std::string ids(const std::vector<Agent>& list) {
  std::string out;
  for (const Agent& a : list) out += (out.empty() ? "" : " ") + a.id;
  return out;
}

class ZuraFilters : public ::testing::Test {
 protected:
  // Accepts the API base itself, or any path under it after a "/"; "apix" shares the text prefix
  // but is refused.
  ZuraServiceUrl on_service = [](std::string_view u) {
    return u == "https://zura.test/api" || u.starts_with("https://zura.test/api/");
  };
  std::vector<Agent> list = {agent("zura~o~a1"), agent("zura~"),   agent("zura~o"),
                             agent("zura~~a1"),  agent("zura~p~a1"), agent("zura~p~"),
                             agent("plain"),     agent("hired-old", "https://zura.test/api/agents/x/send"),
                             agent("near", "https://zura.test/apix/agents/x/send"), agent("bridge", "https://b/api")};
};

TEST_F(ZuraFilters, OwnerDropRemovesOwnAndMalformedMirrors) {
  // For owner "o", the own mirror "zura~o~a1" goes. So do ids that lack an owner or an agent part
  // ("zura~", "zura~o", "zura~~a1", "zura~p~") and the agent hired through the service URL.
  // Another owner's complete mirror, "zura~p~a1", stays.
  drop_owner_zura_agents(list, "o", on_service);
  EXPECT_EQ(ids(list), "zura~p~a1 plain near bridge");
}

TEST_F(ZuraFilters, DropAndKeepSplitTheList) {
  std::vector<Agent> dropped = list, keptz = list;
  // drop removes every "zura~" id and every agent whose URL is on the service; keep returns
  // exactly the rest. Both keep list order.
  drop_zura_agents(dropped, on_service);
  keep_zura_agents(keptz, on_service);
  EXPECT_EQ(ids(dropped), "plain near bridge");
  EXPECT_EQ(ids(keptz), "zura~o~a1 zura~ zura~o zura~~a1 zura~p~a1 zura~p~ hired-old");
}

TEST(Collections, RetainAndFind) {
  std::vector<Agent> list = {agent("a"), agent("b"), agent("a")};
  // Lookup returns a pointer to the first match, or nullptr. retain then removes every agent with
  // that id, duplicates included, and strings_contains compares exactly, case included.
  EXPECT_EQ(find_agent_in_list(list, "a"), &list[0]);
  EXPECT_EQ(find_agent_in_list(list, "c"), nullptr);
  retain_agents_except(list, "a");
  EXPECT_EQ(ids(list), "b");
  EXPECT_TRUE(strings_contains({"x", "y"}, "y"));
  EXPECT_FALSE(strings_contains({"x", "y"}, "Y"));
}

TEST(Collections, SummariesAndSupportViews) {
  Agent a = agent("a1", "https://b/api/agents/a1/send");
  a.name = "Анна";
  a.role = "r";
  a.model = "opus";
  a.status = "active";
  // The summary's last field is the connector kind, "http" here, and the support view holds id,
  // name, kind and status.
  EXPECT_EQ(collect_agent_summaries({a}),
            (std::vector<AgentSummary>{{"a1", "Анна", "r", "opus", "active", "http"}}));
  EXPECT_EQ(collect_support_agents({a}), (std::vector<SupportAgentInfo>{{"a1", "Анна", "http", "active"}}));
}

TEST(Collections, CompleteTemplates) {
  std::vector<json> items = {json{{"key", "k1"}, {"title", "T"}, {"x", 1}},
                             json{{"key", "k2"}, {"title", " \u00a0 "}},
                             json{{"key", 3}, {"title", "T"}},
                             json{{"title", "T"}},
                             json{{"key", "k5"}, {"title", "  Ok "}},
                             "k6"};
  // A template stays when key is a string and title is a string that is not blank after trimming,
  // no-break space included. The title itself stays untrimmed and extra fields pass through;
  // non-objects are dropped.
  auto kept = keep_complete_templates(items);
  EXPECT_EQ(write_json(json(kept)), R"([{"key":"k1","title":"T","x":1},{"key":"k5","title":"  Ok "}])");
}

TEST(Collections, HirePruning) {
  // Age is now minus "at". Pending entries go at 604800 or more (604799 stays), and hired entries
  // go at 600 or more (599 stays).
  const std::int64_t now = 1'000'000;
  json ops = {
      {"p-fresh", {{"state", "pending"}, {"at", now - 604799}}},
      {"p-old", {{"state", "pending"}, {"at", now - 604800}}},
      {"p-text", {{"state", "pending"}, {"at", "0"}}},
      {"p-none", {{"state", "pending"}}},
      {"h-fresh", {{"state", "hired"}, {"at", now - 599}}},
      {"h-old", {{"state", "hired"}, {"at", now - 600}}},
      {"h-text", {{"state", "hired"}, {"at", "0"}}},
      {"h-float", {{"state", "hired"}, {"at", static_cast<double>(now)}}},
      {"h-huge", {{"state", "hired"}, {"at", 18446744073709551615ULL}}},
      {"h-min", {{"state", "hired"}, {"at", INT64_MIN}}},
      {"other", {{"state", "failed"}, {"at", 0}}},
      {"stateless", {{"at", 0}}},
      {"not-object", 5},
  };
  // A pending entry with a missing or text "at" is kept. A hired entry is removed when "at" is
  // text, a double, beyond int64 or INT64_MIN. Entries in other states, without a state, or not
  // objects stay. Keys print in sorted order.
  prune_zura_hires(ops, now);
  std::string keys;
  for (auto it = ops.begin(); it != ops.end(); ++it) keys += (keys.empty() ? "" : " ") + it.key();
  EXPECT_EQ(keys, "h-fresh not-object other p-fresh p-none p-text stateless");
}

TEST(Collections, SecretKeysAreStripped) {
  json prefs = {{"accessToken", "t"}, {"Session", 1},         {"userPassword", "p"}, {"theme", "dark"},
                {"SECRET_x", true},   {"ТокенToKeN", "x"},     {"sess", 2}};
  // A key is removed when it contains token, session, password or secret in any ASCII case, even
  // after Cyrillic letters. "sess" is only part of a word and stays, and the returned list has one
  // item per removed key.
  auto removed = strip_secret_keys(prefs);
  EXPECT_EQ(write_json(prefs), R"({"sess":2,"theme":"dark"})");
  EXPECT_EQ(removed.size(), 5u);
}

TEST(Collections, PlainNames) {
  const struct {
    const char* name;
    bool plain;
  } cases[] = {{"", false},         {"Report (2) [final]_v1.2-x.pdf", true},
               {".", false},        {"..", false},
               {" . ", false},      {"-rf", false},
               {"a-b", true},       {"..a", true},
               {"a/b", false},      {"a\\b", false},
               {"отчёт.pdf", false}, {"a:b", false},
               {"a\tb", false}};
  // The long name shows that letters, digits, spaces, brackets, parentheses, underscore, dot and
  // hyphen pass, and "..a" passes too. ".", "..", " . " and a leading hyphen are refused, as are
  // slashes, backslashes, colons, tabs and non-ASCII letters.
  for (const auto& c : cases) EXPECT_EQ(is_plain_name(c.name), c.plain) << c.name;
}

TEST(Collections, StringListArguments) {
  const struct {
    json value;
    const char* error;
  } cases[] = {
      {json::array({"a", "", "б"}), ""},
      {json::array(), ""},
      {json::array({"a", 1}), "invalid type: integer `1`, expected a string"},
      {json::array({"a", nullptr}), "invalid type: null, expected a string"},
      {json::array({json::array({"a"})}), "invalid type: sequence, expected a string"},
      {json{{"a", "b"}}, "invalid type: map, expected a sequence"},
      {json("a"), "invalid type: string \"a\", expected a sequence"},
      {json(nullptr), "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    // The error names the value found and the kind expected. A non-array outer value reports
    // "expected a sequence", a bad element reports "expected a string", and a string value is
    // quoted in the text. Empty strings in the list are accepted.
    auto r = deserialize_strings_value(c.value);
    if (*c.error == 0) {
      ASSERT_TRUE(r) << c.value.dump() << ": " << r.error();
      // On success the result converts back to the same JSON, so order and empty items survive.
      EXPECT_EQ(json(*r), c.value);
    } else {
      ASSERT_FALSE(r) << c.value.dump();
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace novra::model
