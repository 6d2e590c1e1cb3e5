// Pairing tokens, paired devices and local users as the window's commands
// and the phone routes change them, on the files of a private data folder.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "files/base64.hpp"
#include "model/time_text.hpp"
#include "phone/local_users.hpp"
#include "phone/pairing.hpp"
#include "phone/state_files.hpp"
#include "phone_fixture.hpp"
#include "shell/device_id.hpp"
#include "shell/pin_hash.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;
using model::TimePoint;

// file, text and stored give a data-folder file's path, its text and its parsed JSON.
class PhoneStores : public PhoneHomeTest {
 protected:
  fs::path file(const char* name) { return home.data_dir() / name; }
  std::string text(const char* name) { return read_file(file(name)); }
  json stored(const char* name) { return json::parse(text(name)); }
};

// ---- pairing ----

TEST_F(PhoneStores, APairingQrCarriesTheTokenTheAddressAndThisComputer) {
  set_config([](model::Config& c) { c.apiPort = 9123; });
  auto qr = phone::create_pairing_qr();
  ASSERT_TRUE(qr) << qr.error();
  EXPECT_EQ(qr->endpoint, "http://127.0.0.2:9123");
  EXPECT_EQ(qr->deviceId, *device_id());
  // A token of 64 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(qr->token, std::regex("[0-9a-f]{64}")));
  // The file holds one entry with the token's hash, never the token.
  json file = stored("pairing.json");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_FALSE(file[0].contains("token"));
  EXPECT_EQ(file[0]["tokenHash"], sha256_hex(qr->token));
  EXPECT_EQ(file[0]["expiresAt"], qr->expiresAt);
  auto created = model::parse_rfc3339(file[0]["createdAt"].get<std::string>());
  // expiresAt − createdAt = 600 s, the 10-minute TTL named in the log line.
  EXPECT_EQ(*model::parse_rfc3339(qr->expiresAt) - *created, 600s);
  EXPECT_EQ(text("pairing.json").find(qr->token), std::string::npos);

  // What a phone's camera reads.
  auto png = files::base64_decode(qr->qrPngBase64);
  ASSERT_TRUE(png);
  write_file(home.path() / "qr.png", *png);
  auto scan = process::run({.program = "zbarimg", .args = {"--raw", "-q", (home.path() / "qr.png").string()}}, 30s);
  ASSERT_TRUE(scan && scan->exit_code == 0) << (scan ? scan->err : scan.error().message);
  // zbarimg ends its output with newlines; they are cut off before the comparison.
  std::string payload = scan->out.substr(0, scan->out.find_last_not_of('\n') + 1);
  // The payload is compared as an exact string, with keys in alphabetical order.
  EXPECT_EQ(payload, R"({"deviceId":")" + qr->deviceId + R"(","endpoint":"http://127.0.0.2:9123","exp":")" +
                         qr->expiresAt + R"(","token":")" + qr->token + R"(","type":"novra-pairing","v":1})");
  EXPECT_EQ(log_lines(home, "[pairing] выпущен pairing-токен (TTL 10 мин)").size(), 1u);
}

TEST_F(PhoneStores, NoAddressNoQrAndNothingWritten) {
  // With no host address the QR fails and pairing.json is never created.
  phone::host_address_testing::set_address(std::nullopt);
  auto qr = phone::create_pairing_qr();
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error(), phone::kNoAddressText);
  EXPECT_FALSE(fs::exists(file("pairing.json")));
}

TEST_F(PhoneStores, RedeemingChecksRevokedThenUsedThenExpiry) {
  auto qr = *phone::create_pairing_qr();
  TimePoint expiry = *model::parse_rfc3339(qr.expiresAt);
  // Valid while now is strictly before the expiry.
  EXPECT_EQ(phone::redeem_pairing_token(qr.token, "", expiry).error(), "Pairing-токен истёк");
  auto device = phone::redeem_pairing_token(qr.token, "  Pixel  ", expiry - 1ns);
  ASSERT_TRUE(device) << device.error();
  // The device name is trimmed: "  Pixel  " is stored as "Pixel".
  EXPECT_EQ(stored("devices.json")[0]["name"], "Pixel");
  // A second redemption of the same token reports it as used.
  EXPECT_EQ(phone::redeem_pairing_token(qr.token, "").error(), "Pairing-токен уже использован");
  // A revocation of a spent token succeeds and is then reported first.
  ASSERT_TRUE(phone::revoke_pairing(qr.token));
  // After revocation "revoked" is reported, even though the token is also used.
  EXPECT_EQ(phone::redeem_pairing_token(qr.token, "").error(), "Pairing-токен отозван");
  EXPECT_EQ(phone::redeem_pairing_token("", "").error(), "Неверный pairing-токен");
  // The token is not trimmed: a trailing space makes it unknown.
  EXPECT_EQ(phone::redeem_pairing_token(qr.token + " ", "").error(), "Неверный pairing-токен");
  // The next QR drops the spent entry for good.
  auto next = *phone::create_pairing_qr();
  EXPECT_EQ(stored("pairing.json").size(), 1u);
  EXPECT_EQ(phone::redeem_pairing_token(qr.token, "").error(), "Неверный pairing-токен");
  EXPECT_EQ(phone::revoke_pairing(qr.token).error(), "Pairing-токен не найден");
  ASSERT_TRUE(phone::revoke_pairing(next.token));
  // Two successful revocations mean two log lines.
  EXPECT_EQ(log_lines(home, "[pairing] pairing-токен отозван").size(), 2u);
  EXPECT_EQ(log_lines(home, "[pairing] новое устройство спарено через /api/pair").size(), 1u);
}

TEST_F(PhoneStores, OlderFilesAreConvertedAndBadDatesHandled) {
  // The entries are: a plain token from an older file, an entry with an empty token and no hash,
  // and a hashed entry whose expiry is unreadable.
  write_file(file("pairing.json"), R"([
    {"token": "plain-1", "createdAt": "2030-01-01T00:00:00Z", "expiresAt": "2099-01-01T00:00:00Z"},
    {"token": "", "createdAt": "c", "expiresAt": "2099-01-01T00:00:00+03:00"},
    {"tokenHash": ")" + sha256_hex("bad-date") + R"(", "createdAt": "c", "expiresAt": "soon"}
  ])");
  // A plain token of an older file is still redeemable, and is hashed on disk.
  ASSERT_TRUE(phone::redeem_pairing_token("plain-1", ""));
  json file = stored("pairing.json");
  EXPECT_FALSE(file[0].contains("token"));
  EXPECT_EQ(file[0]["tokenHash"], sha256_hex("plain-1"));
  EXPECT_EQ(file[0]["used"], true);
  EXPECT_EQ(log_lines(home, "pairing-токенов переведено на хранение хэшем: 1").size(), 1u);
  // An entry without hash or token never matches.
  EXPECT_EQ(phone::redeem_pairing_token("", "").error(), "Неверный pairing-токен");
  // An unreadable expiry gives its own error instead of "expired".
  EXPECT_EQ(phone::redeem_pairing_token("bad-date", "").error(), "Повреждённая дата истечения токена");
  // A new QR drops the spent entry and the one with an unreadable date.
  ASSERT_TRUE(phone::create_pairing_qr());
  file = stored("pairing.json");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["expiresAt"], "2099-01-01T00:00:00+03:00");
}

TEST_F(PhoneStores, DamagedFilesAreReportedAndLeftAlone) {
  // The same damaged text goes into all three files; every command that reads a file reports that
  // file's parse error.
  const char* damaged = R"([{"createdAt": 1}])";
  for (const char* name : {"pairing.json", "devices.json", "local_users.json"}) write_file(file(name), damaged);
  auto qr = phone::create_pairing_qr();
  ASSERT_FALSE(qr);
  EXPECT_TRUE(qr.error().starts_with("Разбор pairing.json: ")) << qr.error();
  EXPECT_TRUE(phone::revoke_pairing("x").error().starts_with("Разбор pairing.json: "));
  EXPECT_TRUE(phone::issue_device("x").error().starts_with("Разбор devices.json: "));
  EXPECT_TRUE(phone::revoke_device("x").error().starts_with("Разбор devices.json: "));
  EXPECT_TRUE(phone::list_device_views().error().starts_with("Разбор devices.json: "));
  EXPECT_TRUE(phone::local_users_list().error().starts_with("Разбор local_users.json: "));
  EXPECT_TRUE(phone::local_users_add("anna", "password1").error().starts_with("Разбор local_users.json: "));
  // With an unreadable users file, every login is refused.
  EXPECT_FALSE(phone::verify_local_user("anna", "password1"));
  EXPECT_EQ(phone::authenticate_device("x").outcome, phone::AuthOutcome::Invalid);
  // None of the failing calls rewrote any file.
  for (const char* name : {"pairing.json", "devices.json", "local_users.json"}) EXPECT_EQ(text(name), damaged);
}

// ---- devices ----

TEST_F(PhoneStores, IssuedDevicesKeepOnlyTheTokensHash) {
  // Now carries half a second, which shows up as ".500" in pairedAt and expiresAt.
  TimePoint now = *model::parse_rfc3339("2030-05-01T10:00:00.5+00:00");
  // Each case gives a TTL in days and the expiresAt it yields, or none; 30 days from
  // 2030-05-01T10:00:00.5 is 2030-05-31T10:00:00.500.
  const struct {
    std::uint32_t ttl_days;
    std::optional<std::string> expires;
  } cases[] = {
      {30, "2030-05-31T10:00:00.500+00:00"},
      {0, std::nullopt},
      {100000, "2304-02-15T10:00:00.500+00:00"},
      // Past what the time form can name: held at its last second.
      {4294967295u, "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    set_config([&](model::Config& cfg) { cfg.deviceTokenTtlDays = c.ttl_days; });
    // A blank name " " is stored as "Устройство".
    auto d = phone::issue_device(" ", now);
    ASSERT_TRUE(d) << d.error();
    EXPECT_TRUE(std::regex_match(d->deviceId, std::regex("dev-[0-9a-f]{16}")));
    EXPECT_TRUE(std::regex_match(d->deviceToken, std::regex("[0-9a-f]{64}")));
    json rec = stored("devices.json").back();
    EXPECT_EQ(rec["name"], "Устройство");
    // Only the hash of the plain token is stored.
    EXPECT_EQ(rec["deviceToken"], sha256_hex(d->deviceToken));
    EXPECT_EQ(rec["pairedAt"], "2030-05-01T10:00:00.500+00:00");
    // lastSeen starts equal to pairedAt.
    EXPECT_EQ(rec["lastSeen"], rec["pairedAt"]);
    EXPECT_EQ(rec.contains("expiresAt"), c.expires.has_value()) << c.ttl_days;
    if (c.expires) {
      EXPECT_EQ(rec["expiresAt"], *c.expires);
    }
    EXPECT_EQ(text("devices.json").find(d->deviceToken), std::string::npos);
  }
  // token_hash gives the 64-hex SHA-256 of its input.
  EXPECT_EQ(phone::token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A revoked device stays in the list, marked revoked; an unknown id fails and leaves the file as
// it was.
TEST_F(PhoneStores, TheWindowListsAndRevokesDevices) {
  auto a = *phone::issue_device("Айфон");
  auto b = *phone::issue_device("b");
  ASSERT_TRUE(phone::register_push_token(b.deviceId, "push-b"));
  ASSERT_TRUE(phone::revoke_device(a.deviceId));
  ASSERT_TRUE(phone::revoke_device(a.deviceId));  // again: still found
  EXPECT_EQ(log_lines(home, "[pairing] устройство отозвано").size(), 2u);
  std::string before = text("devices.json");
  EXPECT_EQ(phone::revoke_device("dev-none").error(), "Устройство не найдено");
  EXPECT_EQ(text("devices.json"), before);
  auto views = *phone::list_device_views();
  ASSERT_EQ(views.size(), 2u);
  std::string shown = model::serialize_device_view_list(views);
  // Views keep the order of issue, so the first one is "Айфон".
  EXPECT_EQ(json::parse(shown)[0]["revoked"], true);
  EXPECT_EQ(json::parse(shown)[0]["name"], "Айфон");
  // The views show neither token hashes, push tokens nor expiry.
  for (const char* hidden : {"deviceToken", "apnsToken", "expiresAt", "push-b"})
    EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden;
}

TEST_F(PhoneStores, TokensAreCheckedAgainstRevocationAndExpiry) {
  TimePoint now = phone::utc_now();
  auto live = *phone::issue_device("live", now);
  auto revoked = *phone::issue_device("revoked", now);
  auto old = *phone::issue_device("old", now);
  auto broken = *phone::issue_device("broken", now);
  // A TTL of 0 is set only before "forever" is issued, so that record alone has no expiresAt.
  set_config([](model::Config& c) { c.deviceTokenTtlDays = 0; });
  auto forever = *phone::issue_device("forever", now);
  ASSERT_TRUE(phone::revoke_device(revoked.deviceId));
  json records = stored("devices.json");
  // Records are in issue order: index 2 is "old", which expired a minute before now, and index 3
  // is "broken".
  records[2]["expiresAt"] = model::utc_time_text(now - 1min);
  records[3]["expiresAt"] = "31.12.2099";  // present but unreadable
  write_file(file("devices.json"), records.dump(2));

  const struct {
    std::string token;
    phone::AuthOutcome outcome;
  } cases[] = {
      {live.deviceToken, phone::AuthOutcome::Accepted},
      {forever.deviceToken, phone::AuthOutcome::Accepted},
      {revoked.deviceToken, phone::AuthOutcome::Invalid},
      {old.deviceToken, phone::AuthOutcome::Expired},
      {broken.deviceToken, phone::AuthOutcome::Expired},
      {"", phone::AuthOutcome::Invalid},
      {live.deviceToken.substr(1), phone::AuthOutcome::Invalid},
  };
  // A revoked device, an empty token or a token missing its first character is Invalid; an expiry
  // in the past or an unreadable one is Expired.
  for (const auto& c : cases) EXPECT_EQ(phone::authenticate_device(c.token, now).outcome, c.outcome) << c.token;
  // An accepted token also yields the device's id.
  EXPECT_EQ(phone::authenticate_device(live.deviceToken, now).deviceId, live.deviceId);
}

TEST_F(PhoneStores, ExpiriesFarInTheFutureAreTimesLikeAnyOther) {
  TimePoint now = phone::utc_now();
  auto later = *phone::issue_device("later", now);
  auto latest = *phone::issue_device("latest", now);
  auto ancient = *phone::issue_device("ancient", now);
  // Each device registers its own id as its push token, so push_tokens shows which devices
  // qualify.
  for (const auto& d : {later, latest, ancient}) ASSERT_TRUE(phone::register_push_token(d.deviceId, d.deviceId));
  json records = stored("devices.json");
  records[0]["expiresAt"] = "2999-01-01T00:00:00+00:00";
  // The latest time the form can name, with a −23:59 offset, is still a future expiry.
  records[1]["expiresAt"] = "9999-12-31T23:59:59.999999999-23:59";
  records[2]["expiresAt"] = "1601-01-01T00:00:00Z";
  write_file(file("devices.json"), records.dump(2));
  EXPECT_EQ(phone::authenticate_device(later.deviceToken, now).outcome, phone::AuthOutcome::Accepted);
  EXPECT_EQ(phone::authenticate_device(latest.deviceToken, now).outcome, phone::AuthOutcome::Accepted);
  EXPECT_EQ(phone::authenticate_device(ancient.deviceToken, now).outcome, phone::AuthOutcome::Expired);
  // The device that expired in 1601 gets no push.
  EXPECT_EQ(phone::push_tokens(now), (std::vector<std::string>{later.deviceId, latest.deviceId}));

  // A pairing token valid until 2999 is redeemed, and a new QR keeps it.
  write_file(file("pairing.json"), R"([
    {"tokenHash": ")" + sha256_hex("far") + R"(", "createdAt": "c", "expiresAt": "2999-01-01T00:00:00Z"},
    {"tokenHash": ")" + sha256_hex("kept") + R"(", "createdAt": "c", "expiresAt": "2999-01-01T00:00:00+03:00"},
    {"tokenHash": ")" + sha256_hex("old") + R"(", "createdAt": "c", "expiresAt": "1601-01-01T00:00:00Z"}
  ])");
  // A pairing token that expired in 1601 is refused; one valid until 2999 is redeemed.
  EXPECT_EQ(phone::redeem_pairing_token("old", "", now).error(), "Pairing-токен истёк");
  auto device = phone::redeem_pairing_token("far", "", now);
  ASSERT_TRUE(device) << device.error();
  // The new QR drops "far" (used) and "old" (expired), keeping "kept" ahead of the new token.
  ASSERT_TRUE(phone::create_pairing_qr());
  json pairing = stored("pairing.json");
  ASSERT_EQ(pairing.size(), 2u);
  EXPECT_EQ(pairing[0]["tokenHash"], sha256_hex("kept"));
}

// Checks at t0+1 s, 30 s and 59 s leave the file's text and modification time unchanged; at 60 s,
// lastSeen is written.
TEST_F(PhoneStores, LastSeenIsWrittenAtMostOnceAMinute) {
  TimePoint t0 = *model::parse_rfc3339("2030-01-01T00:00:00+00:00");
  auto d = *phone::issue_device("p", t0);
  auto mtime = [&] { return fs::last_write_time(file("devices.json")); };
  auto before = mtime();
  std::string content = text("devices.json");
  for (auto step : {1s, 30s, 59s}) ASSERT_EQ(phone::authenticate_device(d.deviceToken, t0 + step).outcome, phone::AuthOutcome::Accepted);
  EXPECT_EQ(text("devices.json"), content);
  EXPECT_EQ(mtime(), before);
  ASSERT_EQ(phone::authenticate_device(d.deviceToken, t0 + 60s).outcome, phone::AuthOutcome::Accepted);
  EXPECT_EQ(stored("devices.json")[0]["lastSeen"], "2030-01-01T00:01:00+00:00");
  // A clock set back a long way counts as well.
  ASSERT_EQ(phone::authenticate_device(d.deviceToken, t0 - 1h).outcome, phone::AuthOutcome::Accepted);
  EXPECT_EQ(stored("devices.json")[0]["lastSeen"], "2029-12-31T23:00:00+00:00");
}

TEST_F(PhoneStores, PushGoesToActiveUnexpiredDevicesWithATokenOnly) {
  TimePoint now = phone::utc_now();
  std::vector<phone::IssuedDevice> d;
  for (int i = 0; i < 6; ++i) d.push_back(*phone::issue_device("d" + std::to_string(i), now));
  // d5 registers "same"; d3 never registers.
  for (int i : {0, 1, 2, 4, 5}) ASSERT_TRUE(phone::register_push_token(d[i].deviceId, i == 5 ? "same" : "t" + std::to_string(i)));
  // d0's "t0" is replaced by "same".
  ASSERT_TRUE(phone::register_push_token(d[0].deviceId, "same"));  // the second registration wins
  ASSERT_TRUE(phone::revoke_device(d[1].deviceId));
  // A revoked device cannot register, and the failure is not logged.
  EXPECT_EQ(phone::register_push_token(d[1].deviceId, "x").error(), "Устройство не найдено");
  json records = stored("devices.json");
  records[2]["expiresAt"] = model::utc_time_text(now - 1min);
  records[4]["expiresAt"] = "not a time";
  records[5].erase("expiresAt");
  write_file(file("devices.json"), records.dump(2));
  // d3 has no token; d1 revoked; d2 expired; d4 unreadable expiry.
  EXPECT_EQ(phone::push_tokens(now), (std::vector<std::string>{"same", "same"}));
  EXPECT_EQ(phone::push_tokens(now).size(), 2u);
  // Six registrations succeeded, five in the loop and d0's second one, and each was logged.
  EXPECT_EQ(log_lines(home, "[pairing] устройство зарегистрировало push-токен").size(), 6u);
}

// ---- local users ----

TEST_F(PhoneStores, LocalUsersAreCheckedInOrder) {
  // Login and password are trimmed before they are stored.
  ASSERT_TRUE(phone::local_users_add("  Anna.B_1-x  ", "  secret12  "));
  const struct {
    const char* login;
    std::optional<std::string> password;
    const char* error;
  } cases[] = {
      {"ab", "password1", "Логин: от 3 до 32 символов"},
      {"a23456789012345678901234567890123", "password1", "Логин: от 3 до 32 символов"},
      {"   ", "password1", "Логин: от 3 до 32 символов"},
      {"анна", "password1", "Логин: только латиница, цифры и . _ -"},
      {"an na", "password1", "Логин: только латиница, цифры и . _ -"},
      {"an@na", "x", "Логин: только латиница, цифры и . _ -"},
      {"ANNA.b_1-X", "x", "Такой логин уже есть"},
      {"boris", "1234567", "Пароль: минимум 8 символов"},
      {"boris", " 1234567 ", "Пароль: минимум 8 символов"},
      {"boris", "пароль", "Пароль: минимум 8 символов"},
  };
  std::string before = text("local_users.json");
  for (const auto& c : cases) {
    auto r = phone::local_users_add(c.login, c.password);
    ASSERT_FALSE(r) << c.login;
    EXPECT_EQ(r.error(), c.error) << c.login;
  }
  // Failed adds do not touch the file.
  EXPECT_EQ(text("local_users.json"), before);
  // Exactly 32 characters of login and exactly 8 of password are accepted.
  EXPECT_TRUE(phone::local_users_add("a23456789012345678901234567890ab", "12345678"));
  EXPECT_TRUE(phone::local_users_add("abc", "пароль12"));
}

TEST_F(PhoneStores, PasswordsAreHashedGeneratedAndVerified) {
  auto given = *phone::local_users_add("anna", " secret12 ");
  EXPECT_EQ(given.login, "anna");
  // The given password comes back trimmed.
  EXPECT_EQ(given.password, "secret12");
  std::set<char> alphabet(phone::kReadableAlphabet.begin(), phone::kReadableAlphabet.end());
  const std::optional<std::string> none_given[] = {std::nullopt, "   "};
  // With no password, or a blank one, a 14-character password is generated from kReadableAlphabet
  // and returned.
  for (int i = 0; i < 2; ++i) {
    auto made = *phone::local_users_add("user" + std::to_string(i), none_given[i]);
    EXPECT_EQ(made.password.size(), 14u);
    for (char ch : made.password) EXPECT_TRUE(alphabet.contains(ch)) << made.password;
    EXPECT_TRUE(phone::verify_local_user(made.login, made.password));
  }
  auto same = *phone::local_users_add("boris", "secret12");
  json users = stored("local_users.json");
  ASSERT_EQ(users.size(), 4u);
  // The same password gets a different salt per user, and so a different hash.
  EXPECT_NE(users[0]["salt"], users[3]["salt"]);
  EXPECT_NE(users[0]["passHash"], users[3]["passHash"]);
  // The stored hash is hash_pin of the salt and the trimmed password.
  EXPECT_EQ(users[0]["passHash"], hash_pin(users[0]["salt"].get<std::string>(), "secret12"));
  EXPECT_EQ(text("local_users.json").find("secret12"), std::string::npos);
  auto perms = fs::status(file("local_users.json")).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  EXPECT_TRUE(phone::verify_local_user("anna", "secret12"));
  // Login is matched with case intact and the password is not trimmed at verification.
  for (auto [login, password] : std::vector<std::pair<std::string, std::string>>{
           {"ANNA", "secret12"}, {"anna", " secret12 "}, {"anna", "secret1"}, {"nobody", "secret12"}, {"", ""}})
    EXPECT_FALSE(phone::verify_local_user(login, password)) << login << "/" << password;

  std::string shown = model::serialize_local_user_view_list(*phone::local_users_list());
  EXPECT_EQ(shown.find("passHash"), std::string::npos);
  EXPECT_EQ(shown.find("salt"), std::string::npos);
  EXPECT_EQ(json::parse(shown)[0]["login"], "anna");

  // Removal also matches the login exactly: "ANNA" is not found.
  EXPECT_EQ(phone::local_users_remove("ANNA").error(), "Учётка не найдена");
  ASSERT_TRUE(phone::local_users_remove("anna"));
  EXPECT_FALSE(phone::verify_local_user("anna", "secret12"));
  EXPECT_EQ(log_lines(home, "[users] удалена локальная учётка 'anna'").size(), 1u);
  EXPECT_EQ(log_lines(home, "[users] создана локальная учётка 'boris'").size(), 1u);
  (void)same;
}

TEST_F(PhoneStores, GeneratedPasswordsUseTheWholeAlphabetEvenly) {
  std::map<char, int> seen;
  // 2000 draws for each of 54 characters, 108000 in all.
  std::string s = phone::random_readable_string(54 * 2000);
  ASSERT_EQ(s.size(), 54u * 2000);
  for (char c : s) seen[c]++;
  // All 54 characters must appear.
  ASSERT_EQ(seen.size(), 54u);
  // 2000 expected per character (standard deviation about 44); taking bytes
  // modulo 54 would leave 14 characters near 1690 and 40 near 2110.
  for (auto [c, n] : seen) EXPECT_TRUE(n > 1780 && n < 2220) << c << ": " << n;
}

}  // namespace
}  // namespace novra::test
