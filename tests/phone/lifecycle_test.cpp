// The server follows config.json: started, left alone, moved to another
// port, stopped; and where it cannot listen on the chosen address, it falls
// back to loopback and says so once.
#include <gtest/gtest.h>

#include "phone_fixture.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

// Whether something accepts connections on host:port.
bool listening(std::uint16_t port, const char* host = kPhoneHost) { return RawConnection(port, host).connected(); }

class PhoneLifecycle : public PhoneHomeTest {
 protected:
  ~PhoneLifecycle() override {
    set_config([](model::Config& c) { c.apiEnabled = false; });
    phone::api_server_apply_config();
  }
  void apply(bool enabled, std::uint16_t port) {
    set_config([&](model::Config& c) {
      c.apiEnabled = enabled;
      c.apiPort = port;
    });
    phone::api_server_apply_config();
  }
  bool wait_listening(std::uint16_t port, const char* host = kPhoneHost) {
    return wait_until([&] { return phone::api_server_port() == port && listening(port, host); }, 10s, 10ms);
  }
  std::size_t api_lines() { return log_lines(home, "[api]").size(); }
};

TEST_F(PhoneLifecycle, TheServerFollowsTheSettings) {
  apply(false, 8741);
  EXPECT_EQ(log_lines(home, "[api] API-сервер выключен в конфиге").size(), 1u);
  EXPECT_FALSE(phone::api_server_port());

  std::uint16_t first = free_port();
  apply(true, first);
  ASSERT_TRUE(wait_listening(first));
  EXPECT_EQ(log_lines(home, "[api] API-сервер слушает 127.0.0.2:" + std::to_string(first) +
                                " (только доверенный tailnet/LAN, без TLS)")
                .size(),
            1u);
  // The same settings saved again: nothing changes, nothing is logged.
  std::size_t before = api_lines();
  apply(true, first);
  phone::api_server_apply_config();
  EXPECT_EQ(api_lines(), before);
  EXPECT_TRUE(listening(first));

  // Another port: the old one is given up.
  std::uint16_t second = free_port();
  apply(true, second);
  ASSERT_TRUE(wait_listening(second));
  EXPECT_FALSE(listening(first));
  EXPECT_EQ(log_lines(home, "[api] API-сервер остановлен").size(), 1u);

  // Off: stopped when apply returns, and the port is free again.
  apply(false, second);
  EXPECT_FALSE(listening(second));
  EXPECT_EQ(log_lines(home, "[api] API-сервер остановлен").size(), 2u);
  EXPECT_EQ(log_lines(home, "[api] API-сервер выключен в конфиге").size(), 2u);
}

TEST_F(PhoneLifecycle, AnAddressThatCannotBeUsedFallsBackToLoopback) {
  // A documentation address: not this computer's, so it cannot be listened on.
  phone::host_address_testing::set_address(std::string("192.0.2.1"));
  std::uint16_t port = free_port("127.0.0.1");
  apply(true, port);
  ASSERT_TRUE(wait_listening(port, "127.0.0.1"));
  auto failed = log_lines(home, "[api] не удалось поднять сервер на 192.0.2.1:" + std::to_string(port) + ": ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(log_lines(home, "[api] API-сервер слушает 127.0.0.1:" + std::to_string(port) + " (loopback fallback)").size(),
            1u);
  // Requests reach it on loopback.
  RawConnection c(port, "127.0.0.1");
  ASSERT_TRUE(c.send("GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(RawConnection::status_of(c.read(5s)), 401);
}

TEST_F(PhoneLifecycle, APortTakenEverywhereIsReportedOnceAndRetried) {
  std::uint16_t port = free_port("0.0.0.0");
  // Someone else listens on every address with that port.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  apply(true, port);
  // Two binding cycles (5 s apart) fail the same way; one line tells it.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(log_lines(home, "[api] не удалось поднять сервер на 127.0.0.2:" + std::to_string(port)).size(), 1u);
  EXPECT_TRUE(log_lines(home, "loopback fallback").empty());
  EXPECT_FALSE(phone::api_server_port());
  // Once the port is free, the next cycle takes it.
  ::close(other);
  EXPECT_TRUE(wait_listening(port));
}

}  // namespace
}  // namespace novra::test
