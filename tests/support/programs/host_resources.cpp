// Lays out a resource folder for host mode with the stand-ins
// (tests/support/host_rig.hpp), for trying the harness by hand:
//   build/test-bin/host_resources "$TMP/res"
//   NOVRA_RESOURCE_DIR="$TMP/res" HOME="$TMP" build/novra-harness
#include <cstdio>

#include "support/host_rig.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_resources FOLDER\n");
    return 2;
  }
  novra::test::HostRig rig(argv[1]);
  return 0;
}
