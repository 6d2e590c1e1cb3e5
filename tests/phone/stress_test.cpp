// Concurrent writers of devices.json and pairing.json: the window revokes
// devices while 32 phones make requests and others redeem pairing tokens.
// No revocation may be undone by another writer's save, and no pairing
// token may give two devices.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "phone/pairing.hpp"
#include "phone_fixture.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

class PhoneStress : public PhoneServerTest {
 protected:
  // The phones here stand for 32 devices, but all come from one address.
  PhoneStress() { phone::api_server_testing::set_connections_per_peer(phone::kMaxOpenConnections); }
};

TEST_F(PhoneStress, RevocationsRedemptionsAndRequestsLoseNothing) {
  constexpr int kRounds = 1000;
  constexpr int kClients = 32;
  constexpr int kRedeemers = 3;
  std::vector<std::string> victims;
  for (int i = 0; i < kRounds; ++i) victims.push_back(phone::issue_device("victim")->deviceId);
  std::vector<std::string> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(paired_token("client"));

  std::string watcher = paired_token("watcher");

  std::atomic<bool> stop{false};
  std::atomic<int> requests{0}, busy{0}, refused{0};
  // Phones retry an answer of "too many requests at once" (32 phones and the
  // redeemers together are more than the server takes at a time).
  auto ask = [&](auto&& request) {
    for (;;) {
      Reply r = request();
      if (r.status != 503) return r;
      ++busy;
      std::this_thread::sleep_for(1ms);
    }
  };
  std::vector<std::thread> phones;
  for (int i = 0; i < kClients; ++i)
    phones.emplace_back([&, i] {
      while (!stop) {
        if (ask([&] { return get("/api/agents", clients[i]); }).status != 200) ++refused;
        ++requests;
      }
    });
  // A token check that rewrites lastSeen every time (its clock a minute
  // further on each call): the writer that could undo a revocation most often.
  std::thread seen([&] {
    auto now = phone::utc_now();
    for (int n = 1; !stop; ++n) {
      if (phone::authenticate_device(watcher, now + std::chrono::minutes(n)).outcome != phone::AuthOutcome::Accepted)
        ++refused;
      std::this_thread::sleep_for(1ms);
    }
  });

  int double_redemptions = 0, lost_redemptions = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto qr = phone::create_pairing_qr();
    ASSERT_TRUE(qr) << qr.error();
    std::atomic<int> paired{0};
    std::vector<std::thread> redeemers;
    for (int k = 0; k < kRedeemers; ++k)
      redeemers.emplace_back([&] {
        Reply r = ask([&] { return post("/api/pair", {{"token", qr->token}, {"deviceName", "p"}}); });
        if (r.status == 200) {
          ++paired;
        } else {
          EXPECT_EQ(r.error(), "Pairing-токен уже использован");
        }
      });
    ASSERT_TRUE(phone::revoke_device(victims[round]));
    for (auto& t : redeemers) t.join();
    if (paired > 1) ++double_redemptions;
    if (paired == 0) ++lost_redemptions;
  }
  stop = true;
  for (auto& t : phones) t.join();
  seen.join();

  EXPECT_EQ(double_redemptions, 0);
  EXPECT_EQ(lost_redemptions, 0);
  EXPECT_EQ(refused, 0);
  json devices = json::parse(read_file(home.data_dir() / "devices.json"));
  ASSERT_EQ(devices.size(), static_cast<std::size_t>(kRounds + kClients + 1 + kRounds));
  int revoked = 0;
  for (const auto& d : devices) revoked += d["revoked"].get<bool>();
  EXPECT_EQ(revoked, kRounds);
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(devices[i]["revoked"], true) << i;
  std::printf("    %d phone requests (%d answered 503 and repeated) while %d rounds ran\n", requests.load(),
              busy.load(), kRounds);
}

}  // namespace
}  // namespace novra::test
