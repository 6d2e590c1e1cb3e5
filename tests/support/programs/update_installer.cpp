// Installs one update and, when told, dies by SIGKILL at one step of it: the
// victim of the self-updater's crash test, which then checks that the
// install folder holds the old version or the new one, whole.
//   update_installer INSTALL_DIR PROGRAM VERSION URL SIGNATURE_BASE64 [STEP]
// STEP is one of the install's steps ("download", "unpack", "check",
// "switch", "switched") or "started" (the download has begun). The public
// key comes from NOVRA_TEST_UPDATE_PUBKEY, the server from
// NOVRA_TEST_MAP_HOST and NOVRA_TEST_EXTRA_CA. Exits 0 after an install,
// 1 with the error on stderr.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/client.hpp"
#include "update/self_update.hpp"

int main(int argc, char** argv) {
  namespace update = novra::update;
  if (argc < 6) return 2;
  if (auto env = novra::http::test_hooks::apply_environment(); !env) return 2;
  const std::string stop_at = argc > 6 ? argv[6] : "";
  update::Settings settings;
  settings.pubkey = std::getenv("NOVRA_TEST_UPDATE_PUBKEY") ? std::getenv("NOVRA_TEST_UPDATE_PUBKEY") : "";
  settings.current_version = "0.5.90";
  settings.install_dir = argv[1];
  settings.program = argv[2];
  update::Offer offer;
  offer.version = argv[3];
  offer.url = argv[4];
  offer.signature = argv[5];
  update::Progress progress;
  progress.started = [&](std::optional<std::uint64_t>) {
    if (stop_at == "started") raise(SIGKILL);
  };
  auto st = update::download_and_install(settings, offer, progress, [&](std::string_view step) {
    if (step == stop_at) raise(SIGKILL);
  });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
