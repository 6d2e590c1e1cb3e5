// A private OpenSSH server on 127.0.0.1 for tests written in another
// language (the browser tests):
//
//   build/test-bin/ssh_server DIR
//
// starts the rig of tests/support/ssh_rig.hpp in DIR, prints one JSON line
// {"host", "port", "user", "key", "remoteHome", "bin", "tmuxDir", "rigDir",
// "claude"} and serves until its standard input ends; then it stops sshd and
// every process the remote side started (tmux servers, fake claude
// processes). Put "bin" first on PATH so the code under test runs the rig's
// ssh wrapper; "claude" is the fake assistant a start script may run.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ssh_rig.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ssh_server DIR\n";
    return 2;
  }
  auto dir = std::filesystem::absolute(argv[1]);
  auto rig = novra::test::SshRig::start({.dir = dir});
  if (!rig) {
    std::cerr << "ssh_server: " << rig.error() << "\n";
    return 1;
  }
  const auto& r = **rig;
  nlohmann::json info = {{"host", r.host()},
                         {"port", r.port()},
                         {"user", r.user()},
                         {"key", r.client_key().string()},
                         {"remoteHome", r.remote_home().string()},
                         {"bin", r.bin_dir().string()},
                         {"tmuxDir", r.tmux_dir().string()},
                         {"rigDir", dir.string()},
                         {"claude", std::string(NOVRA_TEST_BIN_DIR) + "/claude"}};
  std::cout << info.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
