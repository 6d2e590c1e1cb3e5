// Reading update manifests: version order, the platform entry, and the
// manifests that must not lead anywhere.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/self_update.hpp"

namespace {

namespace update = novra::update;
using nlohmann::json;

TEST(UpdateVersions, OrderAsSemanticVersions) {
  struct Case {
    const char *a, *b;
    int order;
  };
  // The rows show that parts compare as numbers, not text (100 is above 90, rc.2 is below rc.10),
  // that a numeric pre-release identifier sorts below an alphanumeric one, and that a shorter
  // pre-release sorts below a longer one with the same prefix.
  const Case cases[] = {
      {"0.5.90", "0.5.90", 0},   {"0.5.91", "0.5.90", 1},   {"0.6.0", "0.5.90", 1},
      {"0.5.100", "0.5.90", 1},  {"1.0.0", "0.99.99", 1},   {"0.5.9", "0.5.90", -1},
      {"v0.6.0", "0.5.90", 1},   {"0.6.0+build.7", "0.6.0", 0},
      {"0.6.0-rc.1", "0.6.0", -1}, {"0.6.0-rc.1", "0.5.90", 1}, {"0.6.0-rc.2", "0.6.0-rc.10", -1},
      {"0.6.0-alpha", "0.6.0-alpha.1", -1}, {"0.6.0-1", "0.6.0-alpha", -1},
  };
  // Each pair is checked both ways, so each row also proves that swapping the arguments negates
  // the order.
  for (const Case& c : cases) {
    auto r = update::compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.order) << c.a << " vs " << c.b;
    // Dereferenced without its own check because the forward call was just asserted to parse.
    EXPECT_EQ(*update::compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  // A string that does not parse gives an empty result, not an order: a missing or extra part, a
  // non-numeric part, an empty pre-release, a leading sign and an empty part are all refused.
  for (const char* bad : {"", "0.6", "0.6.0.1", "0.6.x", "latest", "0.6.0-", "-1.0.0", "0..1"})
    EXPECT_FALSE(update::compare_versions(bad, "0.5.90")) << bad;
}

TEST(UpdateManifest, PicksThisSystemsPackageOfANewerVersion) {
  // The keys are tried in this order, the package-kind key first and then the bare system key, and
  // the first cases depend on it.
  const auto keys = update::target_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "linux-x86_64-tar.gz");
  EXPECT_EQ(keys[1], "linux-x86_64");
  // Every entry carries the same signature text; only whether a signature is present affects which
  // entry is chosen.
  auto entry = [](const char* url) { return json{{"url", url}, {"signature", "c2ln"}}; };

  struct Case {
    const char* name;
    json manifest;
    const char* url;  // nullptr: no update
  };
  const Case cases[] = {
      {"the package kind first",
       {{"version", "0.6.0"},
        {"platforms", {{"linux-x86_64", entry("https://h/plain")}, {"linux-x86_64-tar.gz", entry("https://h/tgz")}}}},
       "https://h/tgz"},
      {"then the system alone",
       {{"version", "0.6.0"}, {"platforms", {{"linux-x86_64", entry("https://h/plain")}}}},
       "https://h/plain"},
      {"an entry without a signature is passed over",
       {{"version", "0.6.0"},
        {"platforms", {{"linux-x86_64-tar.gz", {{"url", "https://h/x"}}}, {"linux-x86_64", entry("https://h/plain")}}}},
       "https://h/plain"},
      {"a single package at the top",
       {{"version", "0.6.0"}, {"url", "https://h/top"}, {"signature", "c2ln"}}, "https://h/top"},
      {"the running version", {{"version", "0.5.90"}, {"platforms", {{"linux-x86_64", entry("https://h/p")}}}}, nullptr},
      {"an older version", {{"version", "0.4.0"}}, nullptr},
  };
  for (const Case& c : cases) {
    // A manifest with nothing newer is still a success holding an empty optional, so the outer
    // result is asserted for every case and the inner one per case.
    auto r = update::read_manifest(c.manifest.dump(), "0.5.90");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    if (!c.url) {
      EXPECT_FALSE(*r) << c.name;
      continue;
    }
    ASSERT_TRUE(*r) << c.name;
    EXPECT_EQ((*r)->url, c.url) << c.name;
    EXPECT_EQ((*r)->version, "0.6.0") << c.name;
    EXPECT_EQ((*r)->current_version, "0.5.90");
  }

  // The stored version loses its leading 'v', while notes and the date pass through unchanged.
  auto full = update::read_manifest(
      json{{"version", "v0.7.1"}, {"notes", "Новое"}, {"pub_date", "2026-12-01T10:00:00Z"}, {"url", "https://h/p"},
           {"signature", "c2ln"}}
          .dump(),
      "0.5.90");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->version, "0.7.1");
  EXPECT_EQ((*full)->notes, "Новое");
  EXPECT_EQ((*full)->date, "2026-12-01T10:00:00Z");
}

// Each refusal has one fixed text: a body that is not a JSON object, no version that parses, no
// entry under either platform key (the text names only the first key), and a package address over
// plain http.
TEST(UpdateManifest, ManifestsThatLeadNowhereAreRefused) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"<html>Not found</html>", "манифест обновления не читается"},
      {"[1,2]", "манифест обновления не читается"},
      {R"({"notes":"x"})", "в манифесте обновления нет понятной версии"},
      {R"({"version":"скоро"})", "в манифесте обновления нет понятной версии"},
      {R"({"version":"0.6.0","platforms":{"windows-x86_64-nsis":{"url":"https://h/x.exe","signature":"c2ln"}}})",
       "в манифесте нет пакета для этой системы (linux-x86_64-tar.gz)"},
      {R"({"version":"0.6.0","url":"http://h/p.tar.gz","signature":"c2ln"})",
       "адрес пакета обновления не защищён: http://h/p.tar.gz"},
  };
  for (const Case& c : cases) {
    auto r = update::read_manifest(c.body, "0.5.90");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

}  // namespace
