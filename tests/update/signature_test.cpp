// The package signature: what holds and what is refused, in both signature
// forms, and against the real minisign program's own files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "update/minisign.hpp"
#include "support/temp_home.hpp"
#include "support/update_rig.hpp"

namespace {

using novra::update::MinisignKey;
using novra::update::SignatureCheck;
using novra::test::SigningKey;

// Starts a check from the key and signature, which can already fail before any data, then feeds
// the data in pieces of the given size and returns the verdict of finish.
novra::Status verify(const MinisignKey& key, const std::string& signature, const std::string& data,
                     std::size_t piece = 7) {
  auto check = SignatureCheck::start(key, signature);
  if (!check) return novra::fail(check.error());
  // Fed in small pieces: the result must not depend on how the file arrives.
  for (std::size_t at = 0; at < data.size(); at += piece) check->update(std::string_view(data).substr(at, piece));
  return check->finish();
}

// Besides our key, a second key signs both under its own id and under a claimed copy of our id;
// the forged id passes the id check but must still fail on the bytes.
TEST(PackageSignature, HoldsOnlyForTheSignedBytesTheKeyAndTheTrustedComment) {
  const SigningKey key = SigningKey::make();
  const SigningKey other = SigningKey::make();
  auto ours = novra::update::read_minisign_key(key.public_base64());
  ASSERT_TRUE(ours) << ours.error();
  // The key id prints as 16 characters; the mismatch error below must contain this text.
  EXPECT_EQ(ours->key_id_text().size(), 16u);
  const std::string data = std::string(1000, 'a') + "пакет" + std::string(300, '\0');
  std::string tampered = data;
  // The copy differs from the signed data in exactly one bit, inside the run of 'a' bytes.
  tampered[500] ^= 1;

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: holds
  };
  // legacy signs the raw bytes instead of a prehash, forged_id puts our key id into the other
  // key's signature, and new_comment replaces the trusted comment, for which the trusted-comment
  // signature, not the package one, must be reported.
  SigningKey::SignOptions legacy{.prehashed = false};
  SigningKey::SignOptions forged_id{};
  forged_id.claimed_id = key.id;
  SigningKey::SignOptions new_comment{};
  new_comment.shown_comment = "timestamp:1760000000\tfile:other.tar.gz";
  const Case cases[] = {
      {"prehashed form", key.sign(data), data, nullptr},
      {"legacy form", key.sign(data, legacy), data, nullptr},
      {"signature file as Base64", novra::test::base64(key.sign(data)), data, nullptr},
      {"one bit changed, prehashed", key.sign(data), tampered, "подпись пакета не совпадает с ключом обновлений"},
      {"one bit changed, legacy", key.sign(data, legacy), tampered, "подпись пакета не совпадает с ключом обновлений"},
      {"truncated file", key.sign(data), data.substr(0, data.size() - 1),
       "подпись пакета не совпадает с ключом обновлений"},
      {"another key under our key id", other.sign(data, forged_id), data,
       "подпись пакета не совпадает с ключом обновлений"},
      {"trusted comment swapped", key.sign(data, new_comment), data,
       "подпись доверенного комментария пакета не совпадает с ключом обновлений"},
      {"garbage", "не подпись", data, "подпись пакета не читается"},
      {"empty", "", data, "подпись пакета не читается"},
  };
  for (const Case& c : cases) {
    auto r = verify(*ours, c.signature, c.data);
    // A passing check is turned into the text "holds" so a failure shows both outcomes as strings
    // side by side.
    if (c.error)
      EXPECT_EQ(r ? std::string("holds") : r.error(), c.error) << c.name;
    else
      EXPECT_TRUE(r) << c.name << ": " << r.error();
  }

  // A signature by another key names both key ids before any byte is read.
  auto mismatch = SignatureCheck::start(*ours, other.sign(data));
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().find("пакет подписан другим ключом"), std::string::npos);
  EXPECT_NE(mismatch.error().find(ours->key_id_text()), std::string::npos);
}

TEST(PackageSignature, KeysThatDoNotReadAreRefused) {
  // An empty text, an untrusted-comment header with a short payload and a bare Base64 line all
  // give the same error text.
  for (const char* bad : {"", "untrusted comment: x\nAAAA\n", "bm90IGEga2V5"}) {
    auto r = novra::update::read_minisign_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Открытый ключ обновлений не читается");
  }
  // The key the program is built with reads.
  auto built_in = novra::update::read_minisign_key(SigningKey::make().public_file());
  EXPECT_TRUE(built_in);
}

// The files of the real minisign program: a release is signed with it.
TEST(PackageSignature, ReadsWhatMinisignWrites) {
  // Needs the minisign program on the path; without it the test is skipped, not failed.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  novra::test::TempHome home;
  const auto dir = home.path();
  const std::string pub = (dir / "key.pub").string(), sec = (dir / "key.sec").string(),
                    file = (dir / "package.tar.gz").string();
  std::ofstream(file, std::ios::binary) << std::string(200000, 'x') << "конец";
  // -W makes a key pair without a password, so the signing below runs unattended with stdin
  // closed.
  ASSERT_EQ(std::system(("minisign -G -W -p " + pub + " -s " + sec + " >/dev/null 2>&1").c_str()), 0);
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto key = novra::update::read_minisign_key(read(pub));
  ASSERT_TRUE(key) << key.error();
  const std::string data = read(file);
  // An empty flag signs in minisign's default form and -l in the legacy form, so both forms are
  // checked on files the tool wrote; the 200000-byte file is fed in 4096-byte pieces.
  for (const char* form : {"", "-l"}) {
    ASSERT_EQ(std::system(("minisign -S " + std::string(form) + " -s " + sec + " -m " + file +
                           " -t 'release 0.6.0' >/dev/null 2>&1 </dev/null")
                              .c_str()),
              0)
        << form;
    const std::string sig = read(file + ".minisig");
    auto r = verify(*key, sig, data, 4096);
    EXPECT_TRUE(r) << form << ": " << r.error();
    auto check = SignatureCheck::start(*key, sig);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->trusted_comment(), "release 0.6.0");
    // One extra byte after the signed data must make the same signature fail.
    EXPECT_FALSE(verify(*key, sig, data + "x")) << form;
  }
}

}  // namespace
