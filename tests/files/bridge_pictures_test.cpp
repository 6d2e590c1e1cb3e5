// The pictures the bridge gives its agents, fetched from a loopback stand-in
// bridge into avatars/ of a private HOME as the agent list is converted.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "files/avatars.hpp"
#include "model/bridge_answers.hpp"
#include "support/bridge_env.hpp"

namespace novra::files {
namespace {

namespace fs = std::filesystem;
using model::Agent;
using nlohmann::json;
using novra::test::FakeBridge;
using novra::test::FakeReply;
using namespace std::string_literals;

// kPng, kJpeg, kGif and kWebp are byte strings that picture_kind classifies as png, jpg, gif and
// webp in the Signatures test. kWebp uses the s suffix so that its embedded NUL bytes stay in the
// std::string.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";
const std::string kJpeg = "\xff\xd8\xff\xe0jpeg-body";
const std::string kGif = "GIF89a-gif-body";
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;

// Builds a reply with only a body and a content type. Status and headers keep FakeReply's
// defaults, and the tests that expect a stored picture rely on those defaults.
FakeReply picture(const std::string& bytes, const std::string& type) {
  FakeReply r;
  r.body = bytes;
  r.content_type = type;
  return r;
}

class BridgePictures : public novra::test::BridgeEnvTest {
 protected:
  std::string base() const { return bridge.base_url(); }
  // The element converted as the bridge's agent list is, with its picture
  // from the file store.
  std::optional<Agent> convert_on(const std::string& bridge_base, const json& element,
                                  const std::vector<Agent>& local = {}) {
    // This is the picture callback given to bridge_agent_from_json. For each agent it fetches the
    // avatar against bridge_base with token tok-1, which the tests later expect as "Bearer tok-1"
    // on the bridge's requests. kept is whatever local picture path the converter passes along.
    auto stored = [&](std::string_view id, std::string_view avatar, const std::optional<std::string>& kept) {
      return bridge_agent_picture({id, avatar, kept, bridge_base, "tok-1"});
    };
    return model::bridge_agent_from_json(element, bridge_base, "tok-1", local, stored);
  }
  std::optional<Agent> convert(const json& element, const std::vector<Agent>& local = {}) {
    return convert_on(base(), element, local);
  }
  // Fetched pictures land here, in the private HOME's data folder, named <flattened
  // id>-bridge.<kind>.
  fs::path avatars() const { return home.data_dir() / "avatars"; }
};

TEST_F(BridgePictures, NoAvatarAndNoLocalPictureFetchNothing) {
  // A missing avatar key and an empty avatar both leave avatarPath unset. Neither sends anything
  // to the bridge.
  EXPECT_FALSE(convert(json{{"id", "x"}})->avatarPath);
  EXPECT_FALSE(convert(json{{"id", "x"}, {"avatar", ""}})->avatarPath);
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(BridgePictures, PicturesAreStoredByTheirType) {
  bridge.route("GET", "/p.png", picture(kPng, "image/png"));
  bridge.route("GET", "/p.webp", picture(kWebp, "image/webp"));
  // A charset parameter after the type does not stop the GIF from being stored.
  bridge.route("GET", "/p.gif", picture(kGif, "image/gif; charset=binary"));
  // The declared type is generic here, but the bytes are a JPEG, and the file is stored as .jpg.
  bridge.route("GET", "/p.bin", picture(kJpeg, "application/octet-stream"));
  const struct {
    const char* id;
    const char* avatar;
    const char* file;
    const std::string& bytes;
  } cases[] = {
      {"a b/c", "/p.png", "a_b_c-bridge.png", kPng},
      {"w", "/p.webp", "w-bridge.webp", kWebp},
      {"g", "/p.gif", "g-bridge.gif", kGif},
      {"j", "/p.bin", "j-bridge.jpg", kJpeg},
      {"../../etc/x", "/p.png", "______etc_x-bridge.png", kPng},
  };
  // Ids are flattened into file names. In "a b/c" the space and the slash each become "_". In
  // "../../etc/x" each of the six leading dots and slashes does, giving "______etc_x", so the file
  // stays inside avatars/.
  for (const auto& c : cases) {
    Agent a = convert(json{{"id", c.id}, {"avatar", c.avatar}}).value();
    fs::path expected = avatars() / c.file;
    EXPECT_EQ(a.avatarPath, expected.string()) << c.id;
    EXPECT_EQ(novra::test::read_file(expected), c.bytes) << c.id;
  }
  // Every picture request to the bridge carried the session token.
  for (const auto& r : bridge.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-1") << r.path;
}

TEST_F(BridgePictures, WhatIsNotAPictureIsNotStored) {
  // A 404 is refused even though its body and type are a valid PNG, so the status counts as well
  // as the bytes.
  FakeReply missing;
  missing.status = 404;
  missing.body = kPng;
  missing.content_type = "image/png";
  // An HTML body sent as image/png is refused, because the declared type alone does not make a
  // picture.
  bridge.route("GET", "/html.png", picture("<html>login</html>", "image/png"));
  bridge.route("GET", "/empty.png", picture("", "image/png"));
  bridge.route("GET", "/missing.png", missing);
  // This reply is kPng.size() bytes over kMaxAvatarBytes. The /limit.png reply below is exactly
  // kMaxAvatarBytes long and is accepted, so the limit is inclusive.
  bridge.route("GET", "/huge.png", picture(kPng + std::string(kMaxAvatarBytes, 'x'), "image/png"));
  bridge.route("GET", "/ok.png", picture(kPng, "image/png"));
  for (const char* path : {"/html.png", "/empty.png", "/missing.png", "/huge.png"}) {
    EXPECT_FALSE(convert(json{{"id", "x"}, {"avatar", path}})->avatarPath) << path;
  }
  // The refused replies left no file behind under the agent's name.
  EXPECT_FALSE(fs::exists(avatars() / "x-bridge.png"));
  // At exactly the limit a picture is still taken.
  bridge.route("GET", "/limit.png", picture(kPng + std::string(kMaxAvatarBytes - kPng.size(), 'x'), "image/png"));
  EXPECT_TRUE(convert(json{{"id", "x"}, {"avatar", "/limit.png"}})->avatarPath);
}

TEST_F(BridgePictures, AvatarValuesAreResolvedNotGlued) {
  bridge.route("GET", "/a.png", picture(kPng, "image/png"));
  // The base URL's own path is not put in front of an absolute path.
  std::string with_path = base() + "/bridge";
  // The avatar "/a.png" resolves from the host root, so the fake bridge sees GET /a.png. The
  // connector URL still keeps the base's /bridge path.
  Agent a = convert_on(with_path, json{{"id", "x"}, {"avatar", "/a.png"}}).value();
  EXPECT_TRUE(a.avatarPath);
  EXPECT_EQ(a.connector.url, with_path + "/api/agents/x/send");
  EXPECT_EQ(bridge.count("GET", "/a.png"), 1u);

  // These are refused: a relative path, a scheme-relative address, a backslash path, non-http
  // schemes, "http:" with one slash, an empty host, and a scheme that only starts with http.
  const char* refused[] = {"a.png", "//127.0.0.1:1/a.png", "/\\evil", "ftp://127.0.0.1/a.png", "javascript:x",
                           "http:/a.png", "https://", "httpx://h/a.png"};
  for (const char* r : refused) {
    EXPECT_FALSE(resolve_avatar_url(base(), r)) << r;
    EXPECT_FALSE(convert(json{{"id", "y"}, {"avatar", r}})->avatarPath) << r;
  }
  // Only the /a.png fetch above reached the bridge. None of the refused values caused a request.
  EXPECT_EQ(bridge.requests().size(), 1u);
  const struct {
    const char* b;
    const char* avatar;
    const char* url;
  } resolved[] = {
      {"https://b.example/base", "/x.png?s=1", "https://b.example/x.png?s=1"},
      {"https://b.example:8443", "/x.png", "https://b.example:8443/x.png"},
      {"https://b.example", "HTTPS://cdn.example/x.png", "HTTPS://cdn.example/x.png"},
      {"https://b.example", "http://cdn.example/x.png", "http://cdn.example/x.png"},
  };
  // Absolute http(s) avatars are used as given, including the scheme's case. A root path takes the
  // base's scheme, host and port, drops the base's path and keeps its own query.
  for (const auto& r : resolved) EXPECT_EQ(resolve_avatar_url(r.b, r.avatar), r.url) << r.avatar;
}

TEST_F(BridgePictures, TheTokenStaysWithTheBridge) {
  // A second loopback server stands for another origin. The picture reaches it once by a direct
  // URL and once through the bridge's 302.
  FakeBridge other;
  other.route("GET", "/x.png", picture(kPng, "image/png"));
  FakeReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", other.base_url() + "/x.png"}};
  redirect.body = "";
  bridge.route("GET", "/moved.png", redirect);

  Agent direct = convert(json{{"id", "d"}, {"avatar", other.base_url() + "/x.png"}}).value();
  Agent moved = convert(json{{"id", "m"}, {"avatar", "/moved.png"}}).value();
  EXPECT_TRUE(direct.avatarPath);
  EXPECT_TRUE(moved.avatarPath);
  // Both fetches reached the other server, and neither carried an authorization header. The token
  // went to the bridge but not to the other origin, not even after the bridge's own redirect.
  ASSERT_EQ(other.count("GET", "/x.png"), 2u);
  for (const auto& r : other.requests()) EXPECT_EQ(r.header("authorization"), "");
  EXPECT_EQ(bridge.requests("GET", "/moved.png").at(0).header("authorization"), "Bearer tok-1");
}

TEST_F(BridgePictures, ALocalPictureIsKeptWhileItsFileIsThere) {
  bridge.route("GET", "/a.png", picture(kPng, "image/png"));
  fs::path kept = home.path() / "mine.png";
  novra::test::write_file(kept, "picture");
  Agent local;
  local.id = "x";
  local.avatarPath = kept.string();
  Agent other_local = local;
  other_local.id = "y";

  // While the local agent's picture file exists, that path is kept and nothing is fetched.
  Agent a = convert(json{{"id", "x"}, {"avatar", "/a.png"}}, {other_local, local}).value();
  EXPECT_EQ(a.avatarPath, kept.string());
  EXPECT_EQ(bridge.count("GET", "/a.png"), 0u);

  fs::remove(kept);
  // Once the file is gone, the bridge picture is fetched and stored as x-bridge.png.
  Agent again = convert(json{{"id", "x"}, {"avatar", "/a.png"}}, {local}).value();
  EXPECT_EQ(again.avatarPath, (avatars() / "x-bridge.png").string());
  EXPECT_EQ(bridge.count("GET", "/a.png"), 1u);

  // No avatar given and the old file gone: no picture.
  EXPECT_FALSE(convert(json{{"id", "x"}}, {local})->avatarPath);
}

TEST_F(BridgePictures, AnUnreachablePictureLeavesItUnset) {
  // The base URL is saved before stopping, so the conversion points at a port where nothing
  // answers. The agent still converts, only without a picture.
  std::string gone = bridge.base_url();
  bridge.stop();
  EXPECT_FALSE(convert_on(gone, json{{"id", "x"}, {"avatar", "/a.png"}})->avatarPath);
}

TEST(BridgePictureRules, Signatures) {
  const struct {
    std::string bytes;
    std::optional<std::string_view> kind;
  } cases[] = {
      {kPng, "png"}, {kJpeg, "jpg"}, {kGif, "gif"}, {"GIF87a", "gif"}, {kWebp, "webp"},
      {"RIFF\x10\0\0\0WAVE"s, std::nullopt}, {"\x89PNG", std::nullopt}, {"<svg/>", std::nullopt}, {"", std::nullopt},
  };
  // Classification goes by the leading bytes. A RIFF container holding WAVE, a truncated PNG
  // header, SVG text and empty input all give nullopt.
  for (const auto& c : cases) EXPECT_EQ(picture_kind(c.bytes), c.kind);
}

}  // namespace
}  // namespace novra::files
