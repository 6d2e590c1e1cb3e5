// The self-update in the real window, run from an install folder of its own
// with the built-in update addresses sent to a loopback HTTPS server: the
// quiet check after start offers the update, the download shows its
// progress, a package with a bad signature ends in the error state and
// changes nothing, and a good one is installed beside the folder, the
// application restarts into it and the previous version goes once the new
// one has started. Pictures under build/test-artifacts/desktop_chat/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/temp_home.hpp"
#include "support/update_rig.hpp"
#include "update/self_update.hpp"

using novra::test::DesktopEnv;
using novra::test::RealWindow;
using novra::test::UpdateServer;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kBuild = fs::path(NOVRA_TEST_BIN_DIR).parent_path();
const fs::path kArtifacts = kBuild / "test-artifacts" / "desktop_chat";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpdateWindow, OffersDownloadsRefusesABadSignatureThenInstallsAndRestartsIntoTheNewVersion) {
  DesktopEnv env({.display = true});
  ASSERT_TRUE(env.ok()) << env.error();
  novra::test::TempHome home;
  const fs::path install = home.path() / "opt" / "novra-raveve";
  novra::test::write_install(install, novra::test::install_entries("0.5.90", "novra-raveve", kBuild / "novra-raveve"));
  const std::string package =
      novra::test::make_package(novra::test::install_entries("0.6.0", "novra-raveve", kBuild / "novra-raveve"));
  const auto key = novra::test::SigningKey::make();

  UpdateServer srv(home.path() / "tls");
  const std::string url = srv.package_url("/dl/packages/novra-0.6.0.tar.gz");
  novra::test::FakeReply slow{.content_type = "application/gzip"};
  const std::size_t piece = package.size() / 6 + 1;
  for (std::size_t at = 0; at < package.size(); at += piece)
    slow.stream.push_back({package.substr(at, piece), 400ms});
  slow.headers = {{"Content-Length", std::to_string(package.size())}};
  srv.server().route("GET", "/dl/packages/novra-0.6.0.tar.gz", slow);
  // First a package whose signature was made over other bytes.
  srv.server().route("GET", UpdateServer::kFirstPath,
                     {.body = UpdateServer::manifest("0.6.0", url, key.sign(package + "x"))});

  RealWindow win(env, home.path(), kArtifacts,
                 {"NOVRA_TEST_MAP_HOST=" + srv.map_host_env(), "NOVRA_TEST_EXTRA_CA=" + srv.ca_file(),
                  "NOVRA_TEST_UPDATE_PUBKEY=" + key.public_base64()});
  win.set_program(install / "novra-raveve");
  ASSERT_EQ(win.start(), "");
  const auto pid = win.child().pid();

  // The check a little after start finds the update.
  ASSERT_TRUE(win.wait_js("!document.getElementById('update-pill').classList.contains('hidden') && "
                          "document.getElementById('update-pill-text').textContent",
                          90s))
      << win.diagnosis();
  EXPECT_EQ(win.js("return document.getElementById('update-pill-text').textContent")->get<std::string>(),
            "Доступно обновление 0.6.0");
  win.snapshot("update-offer");

  ASSERT_TRUE(win.click("#update-pill-action"));
  ASSERT_TRUE(win.wait_js("/^([1-9]|[1-9]\\d) %$/.test(document.getElementById('update-pill-percent').textContent)"))
      << win.diagnosis();
  win.snapshot("update-downloading");
  auto error = win.wait_js("document.getElementById('update-pill-text').textContent.startsWith('Обновиться не удалось') && "
                           "document.getElementById('update-pill-text').textContent",
                           120s);
  ASSERT_TRUE(error) << win.diagnosis();
  EXPECT_EQ(error->get<std::string>(), "Обновиться не удалось: подпись пакета не совпадает с ключом обновлений");
  win.snapshot("update-bad-signature");
  EXPECT_EQ(read(install / ".novra-install"), "0.5.90\n");

  // A correctly signed package, found by the check from the settings.
  srv.server().route("GET", UpdateServer::kFirstPath, {.body = UpdateServer::manifest("0.6.0", url, key.sign(package))});
  ASSERT_TRUE(win.click("#update-pill-close"));
  ASSERT_TRUE(win.click("#vk-account-btn"));
  ASSERT_TRUE(win.wait_js("!document.getElementById('settings-modal').classList.contains('hidden')"));
  ASSERT_TRUE(win.click("#settings-check-update"));
  ASSERT_TRUE(win.wait_js("document.getElementById('update-pill-text').textContent === 'Доступно обновление 0.6.0' && "
                          "!document.getElementById('update-pill').classList.contains('hidden')"))
      << win.diagnosis();
  const std::size_t loads_before = [&] {
    std::size_t n = 0;
    for (const json& j : win.trace()) n += j["kind"] == "loaded" && j["label"] == "main";
    return n;
  }();
  ASSERT_TRUE(win.click("#update-pill-action"));

  // The program restarts in place (same process, the new program) and its
  // main page loads again; once it has started, the previous version goes.
  std::size_t seen = 0;
  ASSERT_TRUE(win.wait_trace(
      [&](const json& j) { return j["kind"] == "loaded" && j["label"] == "main" && ++seen > loads_before; }, 180s))
      << win.diagnosis();
  EXPECT_EQ(win.child().pid(), pid);
  EXPECT_TRUE(win.child().running());
  EXPECT_EQ(read(install / ".novra-install"), "0.6.0\n");
  EXPECT_EQ(read(install / "resources" / "release.txt"), "release 0.6.0\n");
  EXPECT_TRUE(DesktopEnv::wait_until([&] { return !fs::exists(novra::update::previous_dir(install)); }))
      << "the previous version stayed after the new one started";
  win.snapshot("update-restarted");
}

}  // namespace
