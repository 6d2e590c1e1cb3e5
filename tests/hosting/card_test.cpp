// The pairing card and access rotation: the card's two forms, its QR code
// (read back with zbarimg), the public address and what a rotation changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/connect_link.hpp"
#include "files/base64.hpp"
#include "hosting/card.hpp"
#include "hosting/host.hpp"
#include "shell/pin_hash.hpp"
#include "shell/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace hosting = novra::hosting;
using nlohmann::json;
using novra::test::read_file;
using novra::test::write_file;

class HostCard : public novra::test::TempHomeTest {
 protected:
  fs::path host() const { return home.data_dir() / "host"; }
};

// The card is requested before any init call, so host_pairing_qr must create the identity itself.
// The state and access-key file are read afterwards so there is something to compare the card
// against.
TEST_F(HostCard, TheLinkTheShortCardAndTheQrCarryTheSameKey) {
  auto card = hosting::host_pairing_qr().value();
  auto state = hosting::read_host_state().value();
  std::string key = read_file(host() / "access-key");
  ASSERT_TRUE(card.payload.starts_with("novra://connect/"));
  auto decoded = novra::bridge::base64url_decode(card.payload.substr(16));
  ASSERT_TRUE(decoded);
  // The expected text has its keys in sorted order (key, name, type, url, v) and no spaces. The
  // comparison therefore pins the exact bytes, not just the fields.
  EXPECT_EQ(*decoded, R"({"key":")" + key + R"(","name":")" + state.name +
                          R"(","type":"novra-bridge","url":"https://)" + state.svcId + R"(.relay.novra.app","v":1})");
  auto parsed = novra::bridge::parse_connection_link(card.payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, key);

  // The full form is parsed for field checks. The prefix and suffix checks below pin its compact,
  // key-ordered layout: k first, then t and v last.
  auto full = json::parse(card.payloadFull);
  EXPECT_EQ(card.payloadFull.substr(0, 6), R"({"k":")");
  EXPECT_TRUE(card.payloadFull.ends_with(R"("t":"novra-host","v":1})"));
  EXPECT_EQ(full["svc"], state.svcId);
  // The rv object must hold exactly seven fields, and its psk must equal the rendezvous file's.
  // The short link decoded above has no psk, so only the full form carries it.
  EXPECT_EQ(full["rv"].size(), 7u);
  EXPECT_EQ(full["rv"]["psk"], hosting::read_rendezvous().psk);
  EXPECT_EQ(card.svcId, state.svcId);
  EXPECT_EQ(card.keyRotatedAt, state.keyRotatedAt);

  // The picture holds exactly the link.
  auto png = novra::files::base64_decode(card.qrPngBase64);
  // The decoded PNG is written to disk so that zbarimg can read the picture back. A failed run
  // means the tool itself is absent, as the message says.
  ASSERT_TRUE(png);
  write_file(home.path() / "qr.png", *png);
  novra::process::Invocation plan;
  plan.program = "zbarimg";
  plan.args = {"-q", "--raw", (home.path() / "qr.png").string()};
  auto read = novra::process::run(plan, std::chrono::seconds(30));
  ASSERT_TRUE(read) << "zbarimg (zbar-tools) missing";
  // With --raw, zbarimg prints the decoded text plus a newline. The picture must therefore encode
  // the short link and nothing more.
  EXPECT_EQ(read->out, card.payload + "\n");
}

// Before any init there is no host.json, and the public address is nullopt, so the address depends
// on an existing identity.
TEST_F(HostCard, ThePublicAddressUsesTheRelayDomainWithoutTrailingDots) {
  EXPECT_EQ(hosting::host_public_url(), std::nullopt);
  EXPECT_FALSE(fs::exists(host() / "host.json"));
  auto state = hosting::host_ensure_init().value();
  struct Case {
    std::string svyaz, url;
  };
  for (const auto& c : std::vector<Case>{{"", "relay.novra.app"},
                                         {"  \t", "relay.novra.app"},
                                         {"relay.example.org..", "relay.example.org"},
                                         {" relay.example.org ", "relay.example.org"}}) {
    // The file is reread each round, so every other rendezvous field stays as init wrote it.
    json rv = json::parse(read_file(host() / "rendezvous.json"));
    rv["svyaz"] = c.svyaz;
    write_file(host() / "rendezvous.json", rv.dump());
    EXPECT_EQ(hosting::host_public_url(), "https://" + state.svcId + "." + c.url) << c.svyaz;
  }
}

// Two rotations in a row show that each one draws a fresh svcId rather than switching back. The
// name, port and creation time must survive, while keyRotatedAt moves forward.
TEST_F(HostCard, ARotationIssuesANewKeyAndSvcIdAndKeepsTheRest) {
  auto before = hosting::host_ensure_init().value();
  auto first = hosting::host_rotate_qr().value();
  auto second = hosting::host_rotate_qr().value();
  auto after = hosting::read_host_state().value();
  EXPECT_NE(first.svcId, before.svcId);
  EXPECT_NE(second.svcId, first.svcId);
  EXPECT_EQ(after.svcId, second.svcId);
  EXPECT_EQ(after.name, before.name);
  EXPECT_EQ(after.bridgePort, before.bridgePort);
  EXPECT_EQ(after.createdAt, before.createdAt);
  EXPECT_GT(after.keyRotatedAt, before.keyRotatedAt);
  std::string key = read_file(host() / "access-key");
  // access-key holds the raw key, host.json only its SHA-256 hex. clients.json must list the new
  // hash, or the rotated key would not be accepted.
  EXPECT_EQ(after.keyHash, novra::sha256_hex(key));
  EXPECT_NE(read_file(host() / "clients.json").find(after.keyHash), std::string::npos);
  EXPECT_NE(read_file(home.data_dir() / "logs/app.log").find("доступ перевыпущен: новый ключ и новый svcId"),
            std::string::npos);
}

}  // namespace
