// A resource folder for host mode in tests: resources/host/node (Debian's
// node), resources/host/bridge/server.js (tests/support/host/server.js) and
// resources/host/viriruv-client (the stand-in of tests/support/programs),
// with NOVRA_RESOURCE_DIR pointing at it while the rig lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace novra::test {

class HostRig {
 public:
  // `parts` false leaves the folder empty (a bundle without host mode).
  explicit HostRig(const std::filesystem::path& folder, bool parts = true);
  ~HostRig();
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path host() const { return root_ / "resources" / "host"; }
  // Creates a side file of the bridge stand-in (bridge/<name>) or of the
  // tunnel stand-in (viriruv-client.<name>), with optional content.
  void bridge_flag(const std::string& name, bool on = true);
  void tunnel_flag(const std::string& name, const std::string& content = "", bool on = true);
  // The tunnel stand-in's recorded runs, in order.
  std::vector<nlohmann::json> tunnel_calls() const;
  // The runs that published (not "-h" probes).
  std::vector<nlohmann::json> tunnel_publish_calls() const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

// What the bridge stand-in last wrote to <host folder>/server-env.json.
std::optional<nlohmann::json> bridge_start_record(const std::filesystem::path& host_folder);
// True while a process with this id exists and is not a zombie.
bool process_running(int pid);

}  // namespace novra::test
