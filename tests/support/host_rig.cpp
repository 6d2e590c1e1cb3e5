#include "support/host_rig.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_home.hpp"

namespace novra::test {

namespace fs = std::filesystem;

// host() is built from root_, so root_ must be set in the initializer list before the body uses
// it.
HostRig::HostRig(const fs::path& folder, bool parts) : root_(folder) {
  fs::create_directories(host() / "bridge");
  if (parts) {
    fs::create_symlink("/usr/bin/node", host() / "node");
    fs::copy_file(fs::path(NOVRA_SOURCE_DIR) / "tests/support/host/server.js", host() / "bridge" / "server.js");
    fs::create_symlink(fs::path(NOVRA_TEST_BIN_DIR) / "viriruv-client", host() / "viriruv-client");
  }
  // The earlier value is kept so the destructor can put it back, or unset the variable if there
  // was none.
  if (const char* old = std::getenv("NOVRA_RESOURCE_DIR")) old_ = old;
  ::setenv("NOVRA_RESOURCE_DIR", root_.c_str(), 1);
}

HostRig::~HostRig() {
  if (old_)
    ::setenv("NOVRA_RESOURCE_DIR", old_->c_str(), 1);
  else
    ::unsetenv("NOVRA_RESOURCE_DIR");
}

void HostRig::bridge_flag(const std::string& name, bool on) {
  // The error_code overload makes removing a flag that does not exist a no-op rather than an
  // exception.
  std::error_code ec;
  if (on)
    write_file(host() / "bridge" / name, "");
  else
    fs::remove(host() / "bridge" / name, ec);
}

void HostRig::tunnel_flag(const std::string& name, const std::string& content, bool on) {
  std::error_code ec;
  if (on)
    write_file(host() / ("viriruv-client." + name), content);
  else
    fs::remove(host() / ("viriruv-client." + name), ec);
}

std::vector<nlohmann::json> HostRig::tunnel_calls() const {
  std::vector<nlohmann::json> calls;
  std::ifstream in(host() / "viriruv-client.calls");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions; lines that do not parse are skipped.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded()) calls.push_back(v);
  }
  return calls;
}

std::vector<nlohmann::json> HostRig::tunnel_publish_calls() const {
  std::vector<nlohmann::json> out;
  for (auto& c : tunnel_calls())
    if (c["argv"] != nlohmann::json::array({"-h"})) out.push_back(c);
  return out;
}

std::optional<nlohmann::json> bridge_start_record(const fs::path& host_folder) {
  auto v = nlohmann::json::parse(read_file(host_folder / "server-env.json"), nullptr, false);
  // Text that does not parse as JSON yields nullopt.
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool process_running(int pid) {
  // Signal 0 checks that the process exists without sending it anything.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // The state letter follows ") " in /proc/<pid>/stat; rfind is used because the command name may
  // itself contain ')'. When no ')' is found or the text ends too early, the process counts as
  // running.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace novra::test
