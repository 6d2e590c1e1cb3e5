// The bridge profile's place and the start-up pass that fills in the login
// of an old session.
#include <gtest/gtest.h>

#include "bridge/login_restore.hpp"
#include "bridge/password_login.hpp"
#include "office_env.hpp"

namespace novra::test {
namespace {

class StartupLoginRestore : public OfficeEnv {
 protected:
  std::size_t restore_lines() {
    std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find("[bridge] восстановление логина старой сессии NOVRA: "); at != std::string::npos;
         at = log.find("[bridge] восстановление логина старой сессии NOVRA: ", at + 1))
      ++n;
    return n;
  }
};

TEST_F(StartupLoginRestore, LogsOnlyAFailureAndAsksOnlyForAMissingLogin) {
  EXPECT_EQ(bridge::bridge_profile_path().value(), home.path() / ".novra-agents" / "bridge.json");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "bridge.json"));

  bridge::restore_old_session_login();  // no session.json
  signed_in();                          // a login is there
  bridge::restore_old_session_login();
  EXPECT_TRUE(bridge.requests().empty());
  EXPECT_EQ(restore_lines(), 0u);

  write_session(session_on("http://127.0.0.1:1", "s1", ""));  // the bridge unreachable
  bridge::restore_old_session_login();
  EXPECT_EQ(restore_lines(), 1u);
}

}  // namespace
}  // namespace novra::test
