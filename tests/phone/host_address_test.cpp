// The rules that pick the address phones are offered, on fixture address
// lists (the interfaces themselves are tried in netns_test.cpp).
#include "phone/host_address.hpp"

#include <gtest/gtest.h>

namespace novra::phone {
namespace {

TEST(PhoneAddress, AddressClasses) {
  const struct {
    const char* text;
    bool tailscale;
    bool lan;
  } cases[] = {
      {"100.64.0.1", true, false},     {"100.127.255.255", true, false}, {"100.63.1.1", false, false},
      {"100.128.0.1", false, false},   {"+100.+64.0.1", true, false},    {"100.64.0", false, false},
      {"100.64.0.1.5", false, false},  {"100.0064.1.1", true, false},    {"100.256.1.1", false, false},
      {"100..1.1", false, false},      {"192.168.1.5", false, true},     {"10.0.0.1", false, true},
      {"10.", false, true},            {"172.16.0.1", false, true},      {"172.31.0.1", false, true},
      {"172.15.0.1", false, false},    {"172.32.0.1", false, false},     {"172.16.0", false, false},
      {"172.16.0.1.1", false, false},  {"8.8.8.8", false, false},        {"", false, false},
      {"fe80::1", false, false},       {"127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_tailscale_ip(c.text), c.tailscale) << c.text;
    EXPECT_EQ(is_lan_ip(c.text), c.lan) << c.text;
  }
}

TEST(PhoneAddress, TheChoiceOnFixtureLists) {
  using List = std::vector<std::string>;
  const struct {
    List listed;
    std::optional<std::string> probed;
    std::optional<std::string> chosen;
  } cases[] = {
      // Tailscale wins, even listed after a LAN address and against the route.
      {{"192.168.1.5", "100.100.1.2"}, "192.168.1.5", "100.100.1.2"},
      // Without it the route's address wins when it is LAN or Tailscale ...
      {{"10.0.0.2", "192.168.1.5"}, "192.168.1.5", "192.168.1.5"},
      {{"10.0.0.2"}, "100.70.0.1", "100.70.0.1"},
      // ... else the first LAN address listed.
      {{"8.8.4.4", "10.0.0.2", "192.168.1.5"}, "8.8.4.4", "10.0.0.2"},
      {{"10.0.0.2"}, std::nullopt, "10.0.0.2"},
      {{"", "127.0.0.1", "172.20.0.3"}, std::nullopt, "172.20.0.3"},
      // Nothing usable: none.
      {{"8.8.4.4", "127.0.0.1"}, "8.8.4.4", std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_host_ip(c.listed, c.probed), c.chosen) << ::testing::PrintToString(c.listed);
}

}  // namespace
}  // namespace novra::phone
