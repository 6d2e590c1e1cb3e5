// The host folder and its identity: what the first run creates, what later
// runs keep, and how damaged or half-written files are repaired.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "hosting/bridge_env.hpp"
#include "hosting/card.hpp"
#include "hosting/host.hpp"
#include "shell/pin_hash.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace hosting = novra::hosting;
using novra::test::read_file;
using novra::test::write_file;

// Returns only the permission bits of a path: masking with 0777 drops the file-type bits, so the
// result compares directly with 0700 or 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class HostIdentity : public novra::test::TempHomeTest {
 protected:
  fs::path host() const { return home.data_dir() / "host"; }
  std::string log() const { return read_file(home.data_dir() / "logs" / "app.log"); }
  // Snapshots each regular file in the host folder by name and content, skipping subfolders. A
  // second init can then be shown to change no byte.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(host()))
      if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path());
    return out;
  }
};

// The first init must make the folder owner-only (0700) and each listed file owner read-write only
// (0600). It must also create all six subfolders.
TEST_F(HostIdentity, AFirstRunCreatesAPrivateFolderAndALaterRunChangesNothing) {
  auto state = hosting::host_ensure_init().value();
  EXPECT_EQ(mode_of(host()), 0700u);
  for (const char* f : {"owner.key", "relay.key", "connections.key", "access-key", "host.json", "clients.json",
                        "rendezvous.json"})
    EXPECT_EQ(mode_of(host() / f), 0600u) << f;
  for (const char* d : {"history", "files", "devices", "avatars", "tenants", "logs"})
    EXPECT_TRUE(fs::is_directory(host() / d)) << d;
  // access-key is 52 characters: the 4-character nrx_ prefix plus 48 more. A key of this shape is
  // written by hand further down.
  EXPECT_EQ(read_file(host() / "owner.key").size(), 64u);
  EXPECT_EQ(read_file(host() / "connections.key").size(), 32u);
  std::string key = read_file(host() / "access-key");
  EXPECT_EQ(key.size(), 52u);
  EXPECT_TRUE(key.starts_with("nrx_"));
  EXPECT_EQ(state.keyHash, novra::sha256_hex(key));
  EXPECT_EQ(state.svcId.size(), 32u);
  // clients.json is compared byte for byte: two-space indentation, sorted keys, and a single owner
  // entry carrying the access key's hash.
  EXPECT_EQ(read_file(host() / "clients.json"),
            "{\n  \"clients\": [\n    {\n      \"id\": \"novra\",\n      \"keyHash\": \"" + state.keyHash +
                "\",\n      \"login\": \"owner\",\n      \"name\": \"" + state.name + "\"\n    }\n  ]\n}");
  EXPECT_NE(log().find("host-режим инициализирован: svcId=" + state.svcId + " порт моста=" +
                       std::to_string(state.bridgePort)),
            std::string::npos);

  // The snapshot and write time are taken first. The 20 ms sleep makes a rewrite of identical
  // bytes still visible as a changed modification time.
  auto before = files();
  auto clients_time = fs::last_write_time(host() / "clients.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A repeat init must return an equal state, leave every file identical and not rewrite
  // clients.json at all.
  EXPECT_EQ(hosting::host_ensure_init().value(), state);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(fs::last_write_time(host() / "clients.json"), clients_time);  // same bytes: not rewritten
}

TEST_F(HostIdentity, AHostJsonThatDoesNotReadIsKeptAsBadBeforeANewIdentity) {
  // There are three kinds of damage: text that is not JSON, JSON missing required fields, and a
  // bridgePort of 70000, which is above 65535. Each round starts from a working init, so old is
  // the identity being replaced.
  for (std::string damaged : {std::string("not json"), std::string(R"({"name":"x","bridgePort":1})"),
                              std::string(R"({"name":"x","svcId":"a","bridgePort":70000,"keyHash":"h",)"
                                          R"("createdAt":"c","keyRotatedAt":"r"})")}) {
    auto old = hosting::host_ensure_init().value();
    write_file(host() / "host.json", damaged);
    // read_host_state reports the parse error. host_ensure_init then saves the damaged bytes as
    // host.json.bad and makes a new identity with a different svcId.
    EXPECT_TRUE(hosting::read_host_state().error().starts_with("host.json разбор: ")) << damaged;
    auto fresh = hosting::host_ensure_init().value();
    EXPECT_EQ(read_file(host() / "host.json.bad"), damaged);
    EXPECT_NE(fresh.svcId, old.svcId);
    EXPECT_NE(log().find("файл сохранён как host.json.bad"), std::string::npos);
  }
}

// Links planted in place of host.json and access-key are not followed: the
// identity they point to is never taken (or its key handed to the bridge),
// and the files they point to stay as they were.
TEST_F(HostIdentity, LinksPlantedInPlaceOfTheHostFilesAreNotFollowed) {
  auto old = hosting::host_ensure_init().value();
  const std::string foreign_state = read_file(host() / "host.json");
  const std::string foreign_key = read_file(host() / "access-key");
  // The link targets are given the real state and key, so following them would look like success;
  // only the new svcId and the unchanged targets show the links were refused.
  write_file(home.path() / "elsewhere" / "host.json", foreign_state);
  write_file(home.path() / "elsewhere" / "access-key", foreign_key);
  for (const char* name : {"host.json", "access-key"}) {
    fs::remove(host() / name);
    fs::create_symlink(home.path() / "elsewhere" / name, host() / name);
  }
  // The read refuses the link itself rather than reading its target. The message, including errno
  // 40, is compared exactly.
  EXPECT_EQ(hosting::read_host_state().error(), "host.json: Too many levels of symbolic links (os error 40)");
  // Init replaces both links with real files under a new identity. The files the links pointed to
  // must keep their bytes.
  auto fresh = hosting::host_ensure_init().value();
  EXPECT_NE(fresh.svcId, old.svcId);
  for (const char* name : {"host.json", "access-key"}) {
    EXPECT_FALSE(fs::is_symlink(host() / name)) << name;
  }
  EXPECT_NE(read_file(host() / "access-key"), foreign_key);
  EXPECT_EQ(read_file(home.path() / "elsewhere" / "host.json"), foreign_state);
  EXPECT_EQ(read_file(home.path() / "elsewhere" / "access-key"), foreign_key);
}

// There is one first init followed by three repairs, and each step starts from the files the
// previous step left.
TEST_F(HostIdentity, TheAccessKeyDecidesWhatIsRepaired) {
  auto first = hosting::host_ensure_init().value();
  // The key files and rendezvous.json are saved here to prove that every repair leaves them byte
  // for byte.
  std::string owner = read_file(host() / "owner.key"), relay = read_file(host() / "relay.key");
  std::string conn = read_file(host() / "connections.key"), rv = read_file(host() / "rendezvous.json");

  // A missing key: a whole new identity; the key files stay byte for byte.
  fs::remove(host() / "access-key");
  // With access-key gone, no key matches the stored hash, so a new svcId and key are made. The
  // other key files are not touched.
  auto second = hosting::host_ensure_init().value();
  EXPECT_NE(second.svcId, first.svcId);
  EXPECT_EQ(second.keyHash, novra::sha256_hex(read_file(host() / "access-key")));
  EXPECT_EQ(read_file(host() / "owner.key"), owner);
  EXPECT_EQ(read_file(host() / "relay.key"), relay);
  EXPECT_EQ(read_file(host() / "connections.key"), conn);
  EXPECT_EQ(read_file(host() / "rendezvous.json"), rv);

  // A key of blanks would let in whoever presents an empty key: a real key
  // replaces it, the identity stays.
  write_file(host() / "access-key", "   \n");
  // After a blank key is replaced, the svcId and port stay the same. The new key's hash must also
  // reach clients.json.
  auto third = hosting::host_ensure_init().value();
  EXPECT_EQ(third.svcId, second.svcId);
  EXPECT_EQ(third.bridgePort, second.bridgePort);
  std::string key = read_file(host() / "access-key");
  EXPECT_TRUE(key.starts_with("nrx_"));
  EXPECT_EQ(third.keyHash, novra::sha256_hex(key));
  EXPECT_NE(read_file(host() / "clients.json").find(third.keyHash), std::string::npos);

  // A rotation stopped after writing access-key: host.json and clients.json
  // follow the key the cards carry.
  write_file(host() / "access-key", "nrx_" + std::string(48, 'a') + "\n");
  // The hand-written key is nrx_ plus 48 'a' characters. Its trailing newline is not part of the
  // key, since the stored hash is taken over the trimmed text. host.json is rewritten to match it,
  // and a repair line is logged.
  auto fourth = hosting::host_ensure_init().value();
  EXPECT_EQ(fourth.keyHash, novra::sha256_hex("nrx_" + std::string(48, 'a')));
  EXPECT_EQ(hosting::read_host_state().value().keyHash, fourth.keyHash);
  EXPECT_NE(read_file(host() / "clients.json").find(fourth.keyHash), std::string::npos);
  EXPECT_NE(log().find("исправлен по access-key"), std::string::npos);
  // The pairing card built afterwards carries the repaired identity's svcId.
  EXPECT_EQ(hosting::host_pairing_qr().value().svcId, fourth.svcId);
}

TEST_F(HostIdentity, KeyFilesAreCreatedOnceAndNeverReplaced) {
  fs::create_directories(host());
  write_file(host() / "owner.key", "");
  ASSERT_TRUE(hosting::host_ensure_init());
  EXPECT_EQ(read_file(host() / "owner.key"), "");
  EXPECT_TRUE(hosting::write_key_file(host() / "relay.key", "other"));
  EXPECT_NE(read_file(host() / "relay.key"), "other");
  for (const auto& e : fs::directory_iterator(host()))
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

// HOME points at a regular file, so the folder cannot be created. HOME is restored before the
// assertions, so a failed ASSERT cannot leave later tests with the broken value.
TEST_F(HostIdentity, AHomeThatIsAFileGivesTheFolderError) {
  write_file(home.path() / "plain", "x");
  ::setenv("HOME", (home.path() / "plain").c_str(), 1);
  auto state = hosting::host_ensure_init();
  ::setenv("HOME", home.path().c_str(), 1);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("Не удалось создать " + (home.path() / "plain").string())) << state.error();
}

// The built-in entry's field lengths are pinned: 64, 2368, 64 and 6 characters.
TEST_F(HostIdentity, RendezvousFallsBackToTheBuiltInEntry) {
  ASSERT_TRUE(hosting::host_ensure_init());
  auto builtin = hosting::default_rendezvous();
  EXPECT_EQ(builtin.x25519.size(), 64u);
  EXPECT_EQ(builtin.mlkem.size(), 2368u);
  EXPECT_EQ(builtin.psk.size(), 64u);
  EXPECT_EQ(builtin.sni.size(), 6u);
  // Without an sni field the file is not accepted and the built-in entry is used whole. With sni
  // it is read, and the missing psk and svyaz become empty strings.
  write_file(host() / "rendezvous.json", R"({"id":"i","addr":"a:1","transport":"t","x25519":"x","mlkem":"m"})");
  EXPECT_EQ(hosting::read_rendezvous(), builtin);  // no sni: not read
  write_file(host() / "rendezvous.json",
             R"({"id":"i","addr":"a:1","transport":"t","sni":"s","x25519":"x","mlkem":"m"})");
  auto rv = hosting::read_rendezvous();
  EXPECT_EQ(rv.addr, "a:1");
  EXPECT_EQ(rv.psk, "");
  EXPECT_EQ(rv.svyaz, "");
}

// The environment is an ordered vector of name/value pairs, so positions are checked by index. The
// port feeds both BRIDGE_PORT and the local URL, paths are built under the given host folder
// (tenants with a trailing slash), and 4242 becomes BRIDGE_PARENT_PID.
TEST(HostBridgeEnv, FortySixVariablesInTheirOrder) {
  novra::model::HostState state{"n", "svc", 52000, "h", "c", "r", false};
  auto env = hosting::host_bridge_env("/home/u/.novra-agents/host", state, 4242);
  ASSERT_EQ(env.size(), 46u);
  EXPECT_EQ(env.front(), (std::pair<std::string, std::string>{"BRIDGE_HOST", "127.0.0.1"}));
  EXPECT_EQ(env[1].second, "52000");
  EXPECT_EQ(env[2].second, "http://127.0.0.1:52000");
  EXPECT_EQ(env[3].second, "/home/u/.novra-agents/host/agents.json");
  EXPECT_EQ(env[5].second, "/home/u/.novra-agents/host/tenants/");
  EXPECT_EQ(env[39], (std::pair<std::string, std::string>{"BRIDGE_RELAY_SVC_ID", "svc"}));
  EXPECT_EQ(env[42], (std::pair<std::string, std::string>{"BRIDGE_PARENT_PID", "4242"}));
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"BRIDGE_MAIL_IMG_SOCKS", ""}));
  EXPECT_TRUE(env[37].second.starts_with("https://") && env[37].second.ends_with("/relay/push"));
  // An inherited NAME=value is replaced in place (BRIDGE_PORT=9 becomes 52000 at index 1). Names
  // not already present are appended, even with an empty value, as C= shows.
  auto over = hosting::environment_over({"A=1", "BRIDGE_PORT=9", "B=2"}, {{"BRIDGE_PORT", "52000"}, {"C", ""}});
  EXPECT_EQ(over, (std::vector<std::string>{"A=1", "BRIDGE_PORT=52000", "B=2", "C="}));
}

}  // namespace
