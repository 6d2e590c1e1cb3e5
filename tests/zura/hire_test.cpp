// Hiring with a key that makes a retry safe: the key stays on disk until the
// service confirms, a confirmed hire is answered from memory for ten
// minutes, and hire keys cannot collide.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "zura/account.hpp"
#include "zura/hire.hpp"
#include "zura/session.hpp"
#include "zura_env.hpp"

namespace {

using namespace novra::zura_tests;

// The stored time of a first hire equals this value, and later steps move the test clock relative
// to it.
constexpr std::int64_t kStart = 1'700'000'000;

// Each test starts signed in to NOVRA and to ZURA as Boss in tenant zt; owner is the lowercased
// login@tenant prefix of every hire key.
class ZuraHire : public novra::test::ZuraEnv {
 protected:
  void SetUp() override {
    novra_signed_in();
    zura_signed_in("z1", "Boss", "zt");
    owner = "boss@zt";
  }
  // Returns the result, or an object holding only the error, so tests compare either as one JSON
  // value.
  json hire(const std::string& tpl = "lawyer", const std::string& name = "Семён") {
    auto out = zura::hire(tpl, name);
    return out ? *out : json{{"error", out.error()}};
  }
  // The Idempotency-Key of every hire request so far.
  std::vector<std::string> keys_sent() {
    std::vector<std::string> out;
    for (const auto& r : service.requests("POST", "/api/agents")) out.push_back(r.header("idempotency-key"));
    return out;
  }
  json hires() { return read_json(hires_path()); }
  std::string owner;
};

TEST_F(ZuraHire, AConfirmedHireIsRememberedForTenMinutes) {
  service.route("POST", "/api/agents", answer(201, {{"id", "a-1"}}));
  json first = hire();
  const std::string agent = zura::agent_id(account_key(), "a-1");
  EXPECT_EQ(first, json({{"agentId", agent}, {"message", "Агент нанят"}, {"outcome", "hired"}}));
  auto seen = service.requests("POST", "/api/agents");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body), json({{"name", "Семён"}, {"template", "lawyer"}}));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer z1");
  // The key is a version 4 UUID in lowercase hex.
  EXPECT_TRUE(std::regex_match(seen[0].header("idempotency-key"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // One member per owner|template|name key holds the agent id, the time, the key sent and the
  // hired state.
  EXPECT_EQ(novra::test::read_file(hires_path()),
            json({{owner + "|lawyer|Семён",
                   {{"agentId", agent}, {"at", kStart}, {"key", seen[0].header("idempotency-key")}, {"state", "hired"}}}})
                .dump());
  EXPECT_NE(log_text().find("[zura] найм: исход hired (HTTP 201)"), std::string::npos);

  // Within ten minutes: answered at once, without a request.
  novra::test::set_test_time(kStart + 599);
  EXPECT_EQ(hire(), first);
  EXPECT_EQ(service.count("POST", "/api/agents"), 1u);
  // After them: a new operation with a new key.
  novra::test::set_test_time(kStart + 600);
  service.route("POST", "/api/agents", answer(200, {{"id", "a-2"}}));
  EXPECT_EQ(hire()["agentId"], zura::agent_id(account_key(), "a-2"));
  auto keys = keys_sent();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

// Any answer that neither confirms nor refuses keeps the member pending with its key, so the next
// attempt repeats the same operation; a 401 reports the sign-in outcome but keeps the key too.
TEST_F(ZuraHire, AnUncertainAnswerKeepsTheKeyForTheRetry) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string outcome;
  } cases[] = {
      {"dropped", FakeReply{.body = "", .truncate_missing = 7}, "uncertain"},
      {"2xx without id", answer(200, json::object()), "uncertain"},
      {"empty id", answer(200, {{"id", ""}}), "uncertain"},
      {"numeric id", answer(200, {{"id", 5}}), "uncertain"},
      {"not JSON", FakeReply{.body = "ok"}, "uncertain"},
      {"500", answer(500, json::object()), "uncertain"},
      {"429", answer(429, json::object()), "uncertain"},
      {"401", answer(401, json::object()), "login"},
  };
  // The refresh always fails, so a 401 is not repeated with a new token and each case makes
  // exactly one request.
  service.route("POST", "/auth/refresh", answer(401, json::object()));
  for (const auto& c : cases) {
    service.route("POST", "/api/agents", c.reply);
    json out = hire();
    EXPECT_EQ(out["outcome"], c.outcome) << c.name;
    EXPECT_EQ(out["message"], zura::hire_message(c.outcome)) << c.name;
    EXPECT_FALSE(out.contains("agentId")) << c.name;
    EXPECT_EQ(hires()[owner + "|lawyer|Семён"]["state"], "pending") << c.name;
  }
  auto keys = keys_sent();
  // One request per attempt (a refused refresh repeats nothing), all with
  // the one key.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  // Eight cases give eight requests that all carry one key.
  EXPECT_EQ(keys.size(), std::size(cases));
  EXPECT_EQ(zura::hire_message("whatever"),
            "Не удалось получить результат найма. Повторите попытку — приложение проверит ту же операцию.");
}

// A definite refusal deletes the member; as it was the only one the file goes too, and every later
// attempt gets a fresh key.
TEST_F(ZuraHire, ARefusalForgetsTheKey) {
  struct Case {
    int status;
    const char* outcome;
    const char* message;
  } cases[] = {
      {403, "not_owner", "Нанимать агентов может только владелец кабинета."},
      {402, "unavailable", "Найм агентов сейчас недоступен. Попробуйте позже."},
      {404, "unavailable", "Найм агентов сейчас недоступен. Попробуйте позже."},
      {501, "unavailable", "Найм агентов сейчас недоступен. Попробуйте позже."},
  };
  for (const auto& c : cases) {
    service.route("POST", "/api/agents", answer(c.status, json::object()));
    EXPECT_EQ(hire(), json({{"message", c.message}, {"outcome", c.outcome}}));
    // The only member is gone, and with it the file.
    EXPECT_FALSE(fs::exists(hires_path())) << c.status;
  }
  auto keys = keys_sent();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

TEST_F(ZuraHire, AnErrorAnswerWithAnIdNamesTheAgent) {
  // A 409 carrying an id stays uncertain but names the agent from that id.
  service.route("POST", "/api/agents", answer(409, {{"id", "a-9"}}));
  EXPECT_EQ(hire(), json({{"agentId", zura::agent_id(account_key(), "a-9")},
                          {"message", zura::hire_message("uncertain")},
                          {"outcome", "uncertain"}}));
}

// The key depends on the account, the trimmed template and the trimmed name; the trimmed values
// are also what the request carries.
TEST_F(ZuraHire, KeysBelongToAccountTemplateAndTrimmedName) {
  service.route("POST", "/api/agents", answer(500, json::object()));
  hire("lawyer", "Семён");
  hire(" lawyer ", " Семён  ");  // the same hire
  hire("lawyer", "Пётр");        // another name
  zura_signed_in("z2", "Other", "zt");
  hire("lawyer", "Семён");  // another account
  auto keys = keys_sent();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_NE(keys[0], keys[3]);
  EXPECT_EQ(json::parse(service.requests("POST", "/api/agents")[1].body), json({{"name", "Семён"}, {"template", "lawyer"}}));
}

TEST_F(ZuraHire, KeysEscapeTheirSeparator) {
  // Keys without "%" or "|" are written as before.
  EXPECT_EQ(zura::hire_key("boss@zt", "lawyer", "Семён"), "boss@zt|lawyer|Семён");
  // '|' becomes %7C and '%' becomes %25 inside each part, so the only bare bars are the two
  // separators.
  EXPECT_EQ(zura::hire_key("a|b@zt", "x|y", "50%"), "a%7Cb@zt|x%7Cy|50%25");
  // Two different hires that read alike when "|" is not escaped.
  EXPECT_NE(zura::hire_key("boss@zt", "x", "a|b"), zura::hire_key("boss@zt", "x|a", "b"));
  service.route("POST", "/api/agents", answer(500, json::object()));
  // An unescaped member that may be the hire of template "x|a" and name "b"
  // is not taken for template "x" and name "a|b".
  novra::test::write_file(hires_path(),
                          json{{owner + "|x|a|b", {{"at", kStart}, {"key", "k-other"}, {"state", "pending"}}}}.dump());
  hire("x", "a|b");
  hire("x|a", "b");
  auto keys = keys_sent();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[0], "k-other");
  EXPECT_TRUE(hires().contains(owner + "|x|a%7Cb"));
  EXPECT_TRUE(hires().contains(owner + "|x%7Ca|b"));
}

// In each pair one text is the other's escaped form; both orders are run, and each retry must
// resend its own first key.
TEST_F(ZuraHire, AHireWhoseTextLooksEscapedKeepsToItsOwnKey) {
  // Pairs of hires where one's unescaped name is the other's escaped key.
  // Whichever runs first, each retry sends its own first key again.
  const struct {
    std::string escaped_looking, other;
  } pairs[] = {{"a%7Cb", "a|b"}, {"a%25b", "a%b"}, {"a%257Cb", "a%7Cb"}};
  service.route("POST", "/api/agents", answer(500, json::object()));
  for (const auto& p : pairs)
    for (bool escaped_first : {false, true}) {
      const std::string label = p.escaped_looking + (escaped_first ? " first" : " second");
      // Each round starts with no hires file and no recorded requests, so keys_sent holds only
      // this round's four keys.
      std::filesystem::remove(hires_path());
      service.clear_requests();
      const std::string first = escaped_first ? p.escaped_looking : p.other;
      const std::string second = escaped_first ? p.other : p.escaped_looking;
      hire(first, "c");
      hire(second, "c");
      hire(first, "c");   // the real retries
      hire(second, "c");
      auto keys = keys_sent();
      ASSERT_EQ(keys.size(), 4u) << label;
      EXPECT_NE(keys[0], keys[1]) << label;
      EXPECT_EQ(keys[2], keys[0]) << label;
      EXPECT_EQ(keys[3], keys[1]) << label;
      json now = hires();
      ASSERT_EQ(now.size(), 2u) << label;
      EXPECT_EQ(now[zura::hire_key(owner, first, "c")]["key"], keys[0]) << label;
      EXPECT_EQ(now[zura::hire_key(owner, second, "c")]["key"], keys[1]) << label;
    }
}

// Members in older forms are adopted and their stored key resent: an owner that differs only in
// case, a bare key string without a name, and a name with '%' stored unescaped.
TEST_F(ZuraHire, StoredMembersOfEarlierFormsAreTakenOver) {
  service.route("POST", "/api/agents", answer(500, json::object()));
  struct Case {
    const char* name;
    json file;
    std::string name_arg;
  } cases[] = {
      {"owner in other case", json{{"BOSS@zt|lawyer|Семён", {{"at", kStart}, {"key", "k-case"}, {"state", "pending"}}}},
       "Семён"},
      {"older form", json{{"Boss@ZT|lawyer", "k-older"}}, "Семён"},
      {"unescaped name", json{{owner + "|lawyer|50%", {{"at", kStart}, {"key", "k-raw"}, {"state", "pending"}}}}, "50%"},
  };
  for (const auto& c : cases) {
    novra::test::write_file(hires_path(), c.file.dump());
    service.clear_requests();
    hire("lawyer", c.name_arg);
    auto keys = keys_sent();
    ASSERT_EQ(keys.size(), 1u) << c.name;
    // The expected key is the member's value when that is a bare string, otherwise its key field.
    std::string expected = c.file.begin()->is_string() ? c.file.begin()->get<std::string>() : (*c.file.begin())["key"].get<std::string>();
    EXPECT_EQ(keys[0], expected) << c.name;
    json now = hires();
    ASSERT_EQ(now.size(), 1u) << c.name;
    // After adoption the file holds one member, under the current escaped key.
    EXPECT_EQ(now.begin().key(), zura::hire_key(owner, "lawyer", c.name_arg)) << c.name;
  }
}

// Tidying keeps a pending member younger than 604800 seconds and one without a time, and drops the
// older pending member and both hired ones, whether 600 seconds old or without a time.
TEST_F(ZuraHire, OldMembersAreTidiedAndADamagedFileCountsAsEmpty) {
  novra::test::write_file(hires_path(),
                          json{{"x@y|t|old-pending", {{"at", kStart - 604800}, {"key", "k1"}, {"state", "pending"}}},
                               {"x@y|t|young-pending", {{"at", kStart - 604799}, {"key", "k2"}, {"state", "pending"}}},
                               {"x@y|t|no-at", {{"key", "k3"}, {"state", "pending"}}},
                               {"x@y|t|old-hired", {{"at", kStart - 600}, {"agentId", "a"}, {"key", "k4"}, {"state", "hired"}}},
                               {"x@y|t|hired-no-at", {{"agentId", "a"}, {"key", "k5"}, {"state", "hired"}}}}
                              .dump());
  service.route("POST", "/api/agents", answer(500, json::object()));
  hire();
  std::vector<std::string> names;
  json now = hires();
  for (auto it = now.begin(); it != now.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{owner + "|lawyer|Семён", "x@y|t|no-at", "x@y|t|young-pending"}));

  // A file that does not parse counts as empty: the hire goes ahead and the file is rewritten with
  // only its own member.
  novra::test::write_file(hires_path(), "{damaged");
  EXPECT_EQ(hire()["outcome"], "uncertain");
  EXPECT_EQ(hires().size(), 1u);
}

// The template is checked before the name, and after logout the sign-in text comes first even for
// empty fields; nothing is sent or stored.
TEST_F(ZuraHire, BadRequestsAreRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(hire("", "")["error"], "Не выбрана профессия");
  EXPECT_EQ(hire("lawyer", "  ")["error"], "Введите имя агента.");
  ASSERT_TRUE(zura::logout());
  EXPECT_EQ(hire("", "")["error"], "Войдите в ZURA, чтобы продолжить.");
  EXPECT_EQ(service.count("POST", "/api/agents"), 0u);
  EXPECT_FALSE(fs::exists(hires_path()));
}

TEST_F(ZuraHire, ARefusedTokenIsRefreshedAndTheSameKeySentAgain) {
  // A request with z1 gets 401; once the refresh yields z2, the same key is sent again and
  // succeeds.
  service.handle("POST", "/api/agents", [](const RecordedRequest& r) {
    if (r.header("authorization") == "Bearer z2") return answer(200, {{"id", "a-1"}});
    return answer(401, json::object());
  });
  service.route("POST", "/auth/refresh", answer(200, {{"sessionToken", "z2"}}));
  EXPECT_EQ(hire()["outcome"], "hired");
  auto keys = keys_sent();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
}

TEST_F(ZuraHire, TwoClicksHireOnce) {
  // The 500 ms delay keeps the first request in flight while the second call starts; the second
  // waits and returns the same result without a request of its own.
  service.route("POST", "/api/agents",
                FakeReply{.body = json{{"id", "a-1"}}.dump(), .delay = std::chrono::milliseconds(500)});
  auto first = std::async(std::launch::async, [this] { return hire(); });
  ASSERT_TRUE(service.wait_for("POST", "/api/agents", 1));
  auto second = std::async(std::launch::async, [this] { return hire(); });
  json one = first.get();
  EXPECT_EQ(one["outcome"], "hired");
  EXPECT_EQ(second.get(), one);
  EXPECT_EQ(service.count("POST", "/api/agents"), 1u);
}

}  // namespace
