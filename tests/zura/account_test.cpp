// Sign-in, status, logout and deletion of the hire service account, with
// the service's refusals, a logout that races a new sign-in, and no trace of
// the password or a token in the log, the files or the error texts.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "zura/account.hpp"
#include "zura/hired_agents.hpp"
#include "zura/session.hpp"
#include "zura_env.hpp"

namespace {

using namespace novra::zura_tests;

// Fixture that can join the text of every regular file under the data directory, so a test can
// search all stored files for a secret at once.
class ZuraAccount : public novra::test::ZuraEnv {
 protected:
  std::string all_files_text() {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(home.data_dir()))
      if (e.is_regular_file()) out += novra::test::read_file(e.path());
    return out;
  }
};

TEST_F(ZuraAccount, SignInNeedsTheNovraPersonFirstAndThenBothFields) {
  // The NOVRA sign-in is checked before the fields, so even empty fields get the NOVRA text first.
  EXPECT_EQ(zura::login("", "").error(), "Сначала войдите в NOVRA");
  novra_signed_in();
  // The login is trimmed before the emptiness check, so spaces alone count as empty; none of these
  // refusals sends a request.
  EXPECT_EQ(zura::login("   ", "x").error(), "Введите логин и пароль ZURA");
  EXPECT_EQ(zura::login("boss", "").error(), "Введите логин и пароль ZURA");
  EXPECT_EQ(service.requests().size(), 0u);
  // A password of spaces is the user's and goes as typed.
  service.route("POST", "/auth/login", answer(401, json::object()));
  (void)zura::login(" boss ", "   ");
  auto seen = service.requests("POST", "/auth/login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body), json({{"device", "desktop"}, {"login", "boss"}, {"password", "   "}}));
}

// Two codes have their own texts; other 400 and 401 answers mean wrong credentials, 403 disabled
// access, 429 too many attempts, and 500, a cut-off body or non-JSON an unresponsive service; a
// success without a non-empty string token is an unconfirmed sign-in.
TEST_F(ZuraAccount, EveryRefusalHasItsText) {
  novra_signed_in();
  struct Case {
    FakeReply reply;
    const char* text;
  } cases[] = {
      {answer(401, {{"code", "parol_smenili"}}), "Пароль изменён. Введите новый пароль."},
      {answer(403, {{"code", "tenant_suspended"}}), "Работа кабинета приостановлена."},
      {answer(400, json::object()), "Неверный логин или пароль"},
      {answer(401, {{"code", "bad"}}), "Неверный логин или пароль"},
      {answer(403, json::object()), "Доступ отключён"},
      {answer(429, json::object()), "Слишком много попыток. Подождите и попробуйте позже."},
      {answer(500, json::object()), "ZURA сейчас не отвечает. Попробуйте позже."},
      {FakeReply{.body = "", .truncate_missing = 5}, "ZURA сейчас не отвечает. Попробуйте позже."},
      {FakeReply{.body = "<html>"}, "ZURA сейчас не отвечает. Попробуйте позже."},
      {answer(200, {{"sessionToken", ""}}), "ZURA не подтвердил вход. Попробуйте позже."},
      {answer(200, {{"sessionToken", 5}}), "ZURA не подтвердил вход. Попробуйте позже."},
  };
  for (const auto& c : cases) {
    service.route("POST", "/auth/login", c.reply);
    auto out = zura::login("boss", "pw");
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error(), c.text);
    // No refusal leaves a session file behind.
    EXPECT_FALSE(fs::exists(zura_session_path())) << c.text;
  }
}

// The session records the trimmed login with its case kept, the one token as both session and
// refresh token, a null expiry, an empty tenant and the NOVRA person and base it belongs to.
TEST_F(ZuraAccount, ASignInIsStoredForTheNovraPerson) {
  novra_signed_in("anna", "t1");
  service.route("POST", "/auth/login", answer(200, {{"sessionToken", "z1"}}));
  auto out = zura::login(" Boss ", "pw");
  ASSERT_TRUE(out) << out.error();
  json s = read_json(zura_session_path());
  EXPECT_EQ(s, json({{"bridgeUrl", "https://zura.novra.app"},
                     {"expiresAt", nullptr},
                     {"login", "Boss"},
                     {"owner", {{"base", bridge.base_url()}, {"login", "anna"}, {"tenantId", "t1"}}},
                     {"refreshToken", "z1"},
                     {"sessionToken", "z1"},
                     {"tenant", json::object()}}));
  // login returns the account label derived from the stored session, the login and the tenant
  // name.
  EXPECT_EQ(out->dump(), R"({"account":")" + zura::account_label(s) + R"(","login":"Boss","tenantName":""})");
  auto st = zura::status();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, json({{"account", zura::account_label(s)}, {"loggedIn", true}, {"login", "Boss"}, {"tenantName", ""}}));
  // The log records the event; a later test checks it never records the token.
  EXPECT_NE(log_text().find("[zura] вход в ZURA выполнен"), std::string::npos);

  // A second sign-in replaces the first and its hired agents.
  write_agents(json::array({hired_entry(account_key(), "7", "z1")}));
  zura_signed_in("z2", "other", "zt");
  EXPECT_EQ(read_json(zura_session_path())["sessionToken"], "z2");
  EXPECT_EQ(read_agents().size(), 0u);
  // status now reports the tenant name that the second sign-in set up.
  EXPECT_EQ((*zura::status())["tenantName"], "Студия");
}

TEST_F(ZuraAccount, LogoutTellsTheServiceAndErasesEvenWhenItDoesNotAnswer) {
  novra_signed_in();
  // Without a sign-in: stray hired agents go all the same.
  write_agents(json::array({hired_entry("aaaaaaaaaa", "1", "z0")}));
  ASSERT_TRUE(zura::logout());
  EXPECT_EQ(read_agents().size(), 0u);
  EXPECT_EQ(service.count("POST", "/auth/logout"), 0u);

  zura_signed_in("z1");
  write_agents(json::array({hired_entry(account_key(), "7", "z1")}));
  // The logout reply is cut short; logout still succeeds and erases the session and agents
  // locally.
  service.route("POST", "/auth/logout", FakeReply{.body = "", .truncate_missing = 3});
  ASSERT_TRUE(zura::logout());
  auto seen = service.requests("POST", "/auth/logout");
  ASSERT_EQ(seen.size(), 1u);
  // The service is told with the session token as a Bearer header.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer z1");
  EXPECT_FALSE(fs::exists(zura_session_path()));
  EXPECT_EQ(read_agents().size(), 0u);
  EXPECT_EQ(*zura::status(), json({{"loggedIn", false}}));
}

// The handler holds the logout request until a second sign-in has been written; the finishing
// logout must leave that newer session in place instead of erasing it.
TEST_F(ZuraAccount, ALogoutThatFinishesAfterANewSignInKeepsIt) {
  novra_signed_in();
  zura_signed_in("z1");
  std::promise<void> signed_in_again;
  auto released = signed_in_again.get_future().share();
  service.handle("POST", "/auth/logout", [released](const RecordedRequest&) {
    // Waits at most 20 seconds so a hang ends the handler instead of blocking the test forever.
    released.wait_for(std::chrono::seconds(20));
    return FakeReply{.body = "{}"};
  });
  std::thread out([] { EXPECT_TRUE(zura::logout()); });
  // Makes sure the logout request has reached the service before the new sign-in, so the race
  // happens in this order.
  ASSERT_TRUE(service.wait_for("POST", "/auth/logout", 1));
  zura_signed_in("z2", "second", "zt");
  signed_in_again.set_value();
  out.join();
  EXPECT_EQ(read_json(zura_session_path())["sessionToken"], "z2");
}

// Phrases other than the word and an empty password are refused without a request.
TEST_F(ZuraAccount, DeletionAsksForThePasswordAndTheWord) {
  novra_signed_in();
  zura_signed_in("z1");
  for (const char* word : {"удалить навсегда", "del", "", "удалить."})
    EXPECT_EQ(zura::delete_account("pw", word).error(), "Введите пароль и слово «удалить».") << word;
  EXPECT_EQ(zura::delete_account("", "удалить").error(), "Введите пароль и слово «удалить».");
  EXPECT_EQ(service.count("POST", "/auth/delete"), 0u);
  service.route("POST", "/auth/delete", answer(401, json::object()));
  // The word is accepted trimmed, in any case and in either language; each of these reaches the
  // service, whose 401 becomes the wrong-password text.
  for (const char* word : {" УДАЛИТЬ ", "delete", "DELETE", "Удалить"}) {
    EXPECT_EQ(zura::delete_account("pw", word).error(), "Неверный пароль. Аккаунт не удалён.") << word;
  }
  // Whatever form was typed, the body carries the canonical word, and the Bearer token of the
  // session.
  for (const auto& r : service.requests("POST", "/auth/delete")) {
    EXPECT_EQ(json::parse(r.body), json({{"confirm", "удалить"}, {"password", "pw"}}));
    EXPECT_EQ(r.header("authorization"), "Bearer z1");
  }
  fs::remove(zura_session_path());
  // With the session file gone the refusal is the sign-in text.
  EXPECT_EQ(zura::delete_account("pw", "delete").error(), "Войдите в ZURA, чтобы продолжить.");
}

// Only a confirmed 200 or an expired session erase the session and the agents; a refusal, a rate
// limit, a server error, an unexpected 204 or a cut reply keep both.
TEST_F(ZuraAccount, EachDeletionAnswerHasItsOutcome) {
  novra_signed_in();
  struct Case {
    FakeReply reply;
    std::string text;  // the error, or the message of a result
    bool erased;
  } cases[] = {
      {answer(200, json::object()), "Аккаунт ZURA удалён.", true},
      {answer(401, {{"code", "session_expired"}}), "Сессия истекла. Войдите снова перед удалением аккаунта.", true},
      {answer(403, json::object()), "Удалить кабинет может только его владелец.", false},
      {answer(429, json::object()), "Слишком много попыток. Подождите и попробуйте позже.", false},
      {answer(500, json::object()),
       "Не удалось подтвердить удаление. Проверьте связь и состояние аккаунта перед новой попыткой.", false},
      {answer(204, json::object()),
       "Не удалось подтвердить удаление. Проверьте связь и состояние аккаунта перед новой попыткой.", false},
      {FakeReply{.body = "", .truncate_missing = 2},
       "Не удалось подтвердить удаление. Проверьте связь и состояние аккаунта перед новой попыткой.", false},
  };
  for (const auto& c : cases) {
    // A case that erased the session needs a new sign-in before the next one.
    if (!fs::exists(zura_session_path())) zura_signed_in("z1");
    write_agents(json::array({hired_entry(account_key(), "7", "z1")}));
    service.route("POST", "/auth/delete", c.reply);
    auto out = zura::delete_account("pw", "удалить");
    // Success is recognised by its text and returns an object with deleted and localLogout set.
    if (c.text == "Аккаунт ZURA удалён.") {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, json({{"deleted", true}, {"localLogout", true}, {"message", c.text}}));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.text);
    }
    EXPECT_EQ(fs::exists(zura_session_path()), !c.erased) << c.text;
    EXPECT_EQ(read_agents().size(), c.erased ? 0u : 1u) << c.text;
  }
  // Five outcome names are logged across the seven cases.
  for (const char* name : {"Deleted", "SessionExpired", "NotOwner", "RateLimited", "Unknown"})
    EXPECT_NE(log_text().find(std::string("[zura] удаление аккаунта ZURA: ") + name), std::string::npos) << name;
}

// The handler swaps the stored token before answering session expired; the deletion may erase only
// the session it sent with, so the newer z9 session survives.
TEST_F(ZuraAccount, AnExpiredDeletionLeavesANewerSignInAlone) {
  novra_signed_in();
  zura_signed_in("z1");
  service.handle("POST", "/auth/delete", [this](const RecordedRequest&) {
    // Meanwhile the user signed in again.
    novra::test::write_file(zura_session_path(), [&] {
      json s = read_json(zura_session_path());
      s["sessionToken"] = "z9";
      return s.dump(2);
    }());
    return answer(401, {{"code", "session_expired"}});
  });
  EXPECT_EQ(zura::delete_account("pw", "delete").error(), "Сессия истекла. Войдите снова перед удалением аккаунта.");
  EXPECT_EQ(read_json(zura_session_path())["sessionToken"], "z9");
}

// During a confirmed deletion another account signs in and lists its agents; cleanup must remove
// only the deleted account's agent and keep the second session.
TEST_F(ZuraAccount, ADeletionConfirmedWhileAnotherAccountSignedInKeepsThatAccount) {
  novra_signed_in();
  zura_signed_in("z1", "first", "zt");
  const std::string deleted = account_key();
  // The label is built from the login and tenant id, the same as the second sign-in below.
  const std::string second = zura::account_label(json{{"login", "second"}, {"tenant", {{"id", "zt"}}}});
  service.handle("POST", "/auth/delete", [&](const RecordedRequest&) {
    // Meanwhile another account signs in and fetches its agents; one agent
    // of the account being deleted is still listed.
    zura_signed_in("z2", "second", "zt");
    write_agents(json::array({hired_entry(second, "2", "z2"), hired_entry(deleted, "1", "z1")}));
    return answer(200, json::object());
  });
  auto out = zura::delete_account("pw", "delete");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, json({{"deleted", true}, {"localLogout", true}, {"message", "Аккаунт ZURA удалён."}}));
  EXPECT_EQ(read_json(zura_session_path())["sessionToken"], "z2");
  json left = read_agents();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], zura::agent_id(second, "2"));
}

// Runs sign-in, deletions, a refused refresh during the catalog call and logout with a distinctive
// password and token, then searches the log, all stored files and every error text for them.
TEST_F(ZuraAccount, NoPasswordOrTokenReachesALogTheFilesOrAnErrorText) {
  novra_signed_in();
  const std::string password = "Пароль-7f3a9c";
  const std::string token = "tok-51e0bd7a";
  std::vector<std::string> texts;
  service.route("POST", "/auth/login", answer(401, {{"code", "x"}}));
  texts.push_back(zura::login("boss", password).error());
  service.route("POST", "/auth/login", answer(200, {{"sessionToken", token}}));
  ASSERT_TRUE(zura::login("boss", password));
  for (int status : {401, 403, 500}) {
    service.route("POST", "/auth/delete", answer(status, {{"code", "session_expired"}}));
    auto out = zura::delete_account(password, "delete");
    if (!out) texts.push_back(out.error());
    // A deletion that erased the session is followed by a new sign-in, so the next deletion still
    // has a session to send.
    if (!fs::exists(zura_session_path())) {
      ASSERT_TRUE(zura::login("boss", password));
    }
  }
  // Refresh and the catalog both refuse, so catalog ends in an error whose text is also checked.
  service.route("POST", "/auth/refresh", answer(401, json::object()));
  service.route("GET", "/api/agent-templates", answer(401, json::object()));
  texts.push_back(zura::catalog().error());
  ASSERT_TRUE(zura::logout());

  EXPECT_EQ(log_text().find(password), std::string::npos);
  EXPECT_EQ(log_text().find(token), std::string::npos);
  // Files are searched for the password only, because the session file stores the token by design.
  EXPECT_EQ(all_files_text().find(password), std::string::npos);
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(password), std::string::npos) << t;
    EXPECT_EQ(t.find(token), std::string::npos) << t;
  }
}

}  // namespace
