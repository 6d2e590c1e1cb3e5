/*
 * Tests how the bridge tracks which account is signed in and what an account change does. The
 * fixture installs neighbour hooks that only count calls, so each test can check how many times an
 * account change forgot the history cache, cleared failed downloads or ran the ZURA erase. The
 * tests use bump_account_generation, OperationScope, load_session_checked and
 * chat_cache_write_allowed together. A scope captures the generation when it is created, a bump
 * moves the generation on, and reads under the old scope must then be refused while a fresh scope
 * sees the new session.
 */
#include "bridge/account_generation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/bridge_entrances.hpp"
#include "bridge/neighbours.hpp"
#include "support/bridge_env.hpp"

namespace nb = novra::bridge;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Fixture whose hooks record side effects instead of performing them, so an account change can be
// checked for firing each one exactly once or not at all.
class AccountGenerationTest : public novra::test::BridgeEnvTest {
 protected:
  fs::path session_file() { return home.data_dir() / "session.json"; }
  // Counters bumped by the hooks below; gtest builds a new fixture object for each test, so they
  // start at zero every time.
  int forgotten = 0, cleared = 0, zura_erased = 0;
  void SetUp() override {
    nb::Neighbours n;
    n.forget_history_cache = [this](const std::string&) { ++forgotten; };
    n.clear_failed_downloads = [this] { ++cleared; };
    n.zura_erase_after_novra_change = [this] { ++zura_erased; };
    // Any URL with this prefix counts as a ZURA service address; the token test relies on this to
    // reach the separate ZURA token path instead of the NOVRA session.
    n.zura_is_service_url = [](std::string_view u) { return u.starts_with("https://zura.test"); };
    n.zura_session_token_for_route = [] { return novra::Result<std::string>("zura-token"); };
    nb::set_neighbours(n);
  }
};

TEST(AccountChange, ComparesLoginBridgeAndTenantExactly) {
  nb::SessionIdentity prev{"anna", "https://b.example", "t1"};
  EXPECT_TRUE(nb::account_changes(std::nullopt, "anna", "https://b.example", "t1"));
  EXPECT_FALSE(nb::account_changes(prev, "anna", "https://b.example", "t1"));
  EXPECT_FALSE(nb::account_changes(prev, "anna", "https://b.example//", "t1"));
  EXPECT_TRUE(nb::account_changes(prev, "Anna", "https://b.example", "t1"));
  EXPECT_TRUE(nb::account_changes(prev, "anna", "https://b.example", "t2"));
  EXPECT_TRUE(nb::account_changes(prev, "anna", "https://c.example", "t1"));
}

// With change set to true the generation rises by exactly one and the history folder is recreated
// empty. Every hook fires once, and the session text is written to session.json unchanged.
TEST_F(AccountGenerationTest, ChangeOfPersonSetsChatsAsideAndAdvances) {
  novra::test::write_file(home.data_dir() / "history" / "a1.json", "[]");
  auto before = nb::current_account_generation();
  ASSERT_TRUE(nb::bump_account_generation(true, "boris", std::nullopt, session_file(), R"({"s":1})"));
  EXPECT_EQ(nb::current_account_generation(), before + 1);
  EXPECT_TRUE(fs::exists(home.data_dir() / "history"));
  EXPECT_TRUE(fs::is_empty(home.data_dir() / "history"));
  bool kept = false;
  // The set-aside folder has a suffix the test does not know, so it scans data_dir for the prefix
  // and checks that the old a1.json survived inside that folder.
  for (const auto& e : fs::directory_iterator(home.data_dir()))
    if (e.path().filename().string().starts_with("history-prezhnego-akkaunta-"))
      kept = fs::exists(e.path() / "a1.json");
  EXPECT_TRUE(kept) << "the previous person's chats are set aside, not deleted";
  EXPECT_EQ(forgotten, 1);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(zura_erased, 1);
  EXPECT_EQ(novra::test::read_file(session_file()), R"({"s":1})");
  EXPECT_NE(log_text().find("смена аккаунта на boris: локальный кэш чатов очищен"), std::string::npos);
}

// With change set to false and the same identity, the generation stays put, history is left in
// place and the ZURA erase hook is never called.
TEST_F(AccountGenerationTest, SamePersonKeepsEverything) {
  novra::test::write_file(home.data_dir() / "history" / "a1.json", "[]");
  auto before = nb::current_account_generation();
  nb::SessionIdentity prev{"anna", "https://b.example", "t1"};
  ASSERT_TRUE(nb::bump_account_generation(false, "anna", prev, session_file(), "{}"));
  EXPECT_EQ(nb::current_account_generation(), before);
  EXPECT_TRUE(fs::exists(home.data_dir() / "history" / "a1.json"));
  EXPECT_EQ(zura_erased, 0);
}

// The scope pins the generation before the bump. Afterwards, session reads under that scope fail
// with kAccountChangedText and chat cache writes are denied, so an operation started for the old
// account cannot pick up the new account's token.
TEST_F(AccountGenerationTest, OperationOfThePreviousAccountNeverSeesTheNewToken) {
  write_session(session_on(bridge.base_url(), "old"));
  nb::OperationScope scope;
  ASSERT_EQ(nb::load_session_checked(bridge.base_url() + "/api/x").value_or(""), "old");
  ASSERT_TRUE(nb::bump_account_generation(true, "boris", std::nullopt, session_file(),
                                          session_on(bridge.base_url(), "new", "boris").dump(2)));
  EXPECT_EQ(nb::load_session_checked(bridge.base_url() + "/api/x").error(), nb::kAccountChangedText);
  EXPECT_EQ(nb::ensure_account_unchanged().error(), nb::kAccountChangedText);
  EXPECT_FALSE(nb::chat_cache_write_allowed());
  // The ZURA route is not tied to the NOVRA account.
  EXPECT_EQ(nb::load_session_checked("https://zura.test/api").value_or(""), "zura-token");
  {
    nb::OperationScope inner;  // a new operation takes the new snapshot
    EXPECT_EQ(nb::load_session_checked(bridge.base_url() + "/api/x").value_or(""), "new");
  }
  EXPECT_FALSE(nb::load_session_checked(bridge.base_url()));
}

// A token is handed out only when the target is the session's own bridge. A query string after the
// base is accepted, but appending "1" to the base gives a different address and is refused with
// kForeignAddressText. The refusal is logged without the token text itself.
TEST_F(AccountGenerationTest, SessionTokenGoesOnlyToItsOwnBridge) {
  write_session(session_on(bridge.base_url(), "tok"));
  EXPECT_TRUE(nb::load_session_checked(bridge.base_url()));
  EXPECT_TRUE(nb::load_session_checked(bridge.base_url() + "?x=1"));
  EXPECT_EQ(nb::load_session_checked(bridge.base_url() + "1/api").error(), nb::kForeignAddressText);
  EXPECT_EQ(nb::load_session_checked("https://elsewhere.example/api").error(), nb::kForeignAddressText);
  EXPECT_NE(log_text().find("токен сессии не выдан"), std::string::npos);
  EXPECT_EQ(log_text().find("tok"), std::string::npos);

  // A session stored on the main entrance also serves the reserve entrance, so both addresses
  // count as the same bridge.
  write_session(session_on(std::string(nb::kMainEntrance), "tok"));
  EXPECT_TRUE(nb::load_session_checked(std::string(nb::kReserveEntrance) + "/api/agents"));
  EXPECT_TRUE(nb::load_session_checked(std::string(nb::kMainEntrance) + "/api/agents"));
}

// A held write permit blocks bump_account_generation on another thread. The permit and scope are
// destroyed at the closing brace, after which the bump can finish and join returns.
TEST_F(AccountGenerationTest, AccountChangeWaitsForAGuardedWriteInProgress) {
  write_session(session_on(bridge.base_url(), "old"));
  std::atomic<bool> bumped{false};
  std::thread other;
  {
    nb::OperationScope scope;
    auto permit = nb::chat_cache_write_allowed();
    ASSERT_TRUE(permit);
    other = std::thread([&] {
      (void)nb::bump_account_generation(true, "boris", std::nullopt, session_file(), "{}");
      bumped = true;
    });
    // The 100 ms pause gives the other thread time to reach the bump before checking that it has
    // not finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bumped) << "no account change completes while a guarded write holds its permit";
    // Nested reads on the same thread do not take the lock again.
    EXPECT_TRUE(nb::load_session_checked(bridge.base_url()));
    EXPECT_TRUE(nb::ensure_account_unchanged());
    // A nested scope on the same thread reuses the outer generation instead of taking a new
    // snapshot.
    nb::OperationScope nested;
    EXPECT_EQ(nested.generation(), scope.generation());
  }
  other.join();
  EXPECT_TRUE(bumped);
}

}  // namespace
