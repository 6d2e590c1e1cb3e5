// Downloading and verifying an update package on loopback: a 100 MiB package
// (and a 10 MiB one beside it) from an HTTPS server in a child process,
// written to disk as it arrives and checked against a minisign signature
// while it streams. Prints the throughput and how much the process's peak
// memory grew during the download; the goal is memory that does not grow
// with the package's size, a figure of the table of `make bench`. Everything happens
// under a temporary HOME; nothing is left running.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "bench_results.hpp"
#include "http/client.hpp"
#include "support/temp_home.hpp"
#include "support/update_rig.hpp"
#include "update/self_update.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = novra::update;

constexpr double kMiB = 1024.0 * 1024.0;
// Growth of the peak beyond this for the larger package counts as memory
// that grows with the package.
constexpr double kGrowthSlackMiB = 8.0;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

struct Measured {
  bool ok = false;
  std::string error;
  double seconds = 0, peak_growth_mib = 0;
};

// Serves a package of `mib` MiB from a child process and downloads it here.
Measured run(const fs::path& dir, const novra::test::SigningKey& key, std::size_t mib) {
  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return {.error = "pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    std::string body(mib << 20, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
      const auto v = rng();
      std::memcpy(body.data() + i, &v, 8);
    }
    const std::string signature = novra::test::base64(key.sign(body));
    novra::test::UpdateServer srv(dir / ("tls-" + std::to_string(mib)));
    srv.server().route("GET", "/dl/packages/p.tar.gz", {.body = std::move(body), .content_type = "application/gzip"});
    const std::string hello = std::to_string(srv.server().port()) + "\n" + srv.ca_file() + "\n" + signature + "\n";
    if (write(to_parent[1], hello.data(), hello.size()) < 0) _exit(1);
    char c;
    while (read(to_child[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  std::string hello;
  char buf[4096];
  for (ssize_t n; std::count(hello.begin(), hello.end(), '\n') < 3 && (n = read(to_parent[0], buf, sizeof buf)) > 0;)
    hello.append(buf, n);
  close(to_parent[0]);
  Measured m;
  auto stop_server = [&] {
    close(to_child[1]);
    waitpid(pid, nullptr, 0);
  };
  std::istringstream lines(hello);
  std::string port, ca, signature;
  if (!std::getline(lines, port) || !std::getline(lines, ca) || !std::getline(lines, signature)) {
    stop_server();
    return {.error = "the server did not start"};
  }
  for (const auto& h : novra::test::update_hosts()) novra::http::test_hooks::map_host(h, 443, std::stoi(port));
  novra::http::test_hooks::set_extra_ca(ca);

  update::Settings settings{.pubkey = key.public_base64(), .current_version = "0.5.90"};
  update::Offer offer{.version = "0.6.0",
                      .url = "https://" + novra::test::update_hosts()[0] + "/dl/packages/p.tar.gz",
                      .signature = signature};
  const fs::path file = dir / ("package-" + std::to_string(mib));
  const long rss_before = status_kib("VmRSS:");
  // The peak so far is forgotten: VmHWM starts again from the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto start = std::chrono::steady_clock::now();
  auto st = update::download_package(settings, offer, file, {});
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_growth_mib = (status_kib("VmHWM:") - rss_before) / 1024.0;
  m.ok = st.has_value();
  if (!st) m.error = st.error();
  stop_server();
  novra::http::test_hooks::reset();
  fs::remove(file);
  return m;
}

}  // namespace

int main() {
  novra::test::TempHome home;
  const auto key = novra::test::SigningKey::make();
  const Measured small = run(home.path(), key, 10);
  const Measured large = run(home.path(), key, 100);
  for (const auto* m : {&small, &large})
    if (!m->ok) std::printf("  FAILED: %s\n", m->error.c_str());
  const double throughput = 100.0 / large.seconds;
  std::printf("download and verification of an update package over loopback HTTPS, streamed to disk\n");
  std::printf("  10 MiB:  %.2f s, %.0f MiB/s, peak memory +%.1f MiB\n", small.seconds, 10.0 / small.seconds,
              small.peak_growth_mib);
  std::printf("  100 MiB: %.2f s, %.0f MiB/s, peak memory +%.1f MiB\n", large.seconds, throughput,
              large.peak_growth_mib);
  const bool met = small.ok && large.ok && large.peak_growth_mib <= small.peak_growth_mib + kGrowthSlackMiB;
  char measured[200];
  std::snprintf(measured, sizeof measured, "%.0f MiB/s; peak memory +%.1f MiB (10 MiB package: +%.1f MiB)",
                throughput, large.peak_growth_mib, small.peak_growth_mib);
  novra::bench::record_figure("download and verification of a 100 MiB update package (loopback HTTPS)",
                              "memory not growing with the package's size", measured, met);
  return 0;
}
