// Stand-in for the tunnel client of host mode (resources/host/viriruv-client),
// for tests only. Side files in the folder it was started from (the folder
// of argv[0], a test's resource folder) steer it:
//   viriruv-client.usage        the text "-h" prints (default: a usage that
//                               names -psk-file)
//   viriruv-client.hang-h       "-h" never ends
//   viriruv-client.ignore-term  SIGTERM is ignored
//   viriruv-client.no-register  no "registered svcId=" line
// Every run appends one JSON line to viriruv-client.calls there:
// {"pid", "argv", "stdinLine" (with -psk-stdin), "pskFile" (the content of
// the -psk-file file), "parentPid" (BRIDGE_PARENT_PID)}. A publishing run
// prints "registered svcId=<svc>" and waits for a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path dir = fs::path(argv[0]).parent_path();
  auto side = [&](const char* name) { return dir / (std::string("viriruv-client.") + name); };
  std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json call = {{"pid", ::getpid()}, {"argv", args}};
  if (const char* parent = std::getenv("BRIDGE_PARENT_PID")) call["parentPid"] = parent;
  std::string svc;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-psk-stdin") {
      std::string line;
      std::getline(std::cin, line);
      call["stdinLine"] = line;
    }
    if (args[i] == "-psk-file" && i + 1 < args.size()) {
      std::ifstream f(args[i + 1]);
      std::stringstream text;
      text << f.rdbuf();
      call["pskFile"] = text.str();
    }
    if (args[i] == "-publish" && i + 1 < args.size()) svc = args[i + 1];
  }
  std::ofstream(side("calls"), std::ios::app) << call.dump() << "\n";
  if (fs::exists(side("ignore-term"))) ::signal(SIGTERM, SIG_IGN);
  if (args.size() == 1 && args[0] == "-h") {
    if (fs::exists(side("hang-h")))
      while (true) ::pause();
    std::ifstream usage(side("usage"));
    if (usage) {
      std::cout << usage.rdbuf();
    } else {
      std::cout << "usage: viriruv-client -server ADDR -publish SVC -local HOST:PORT [-psk-file FILE]\n";
    }
    return 0;
  }
  if (!fs::exists(side("no-register"))) std::cout << "publisher up; registered svcId=" << svc << std::endl;
  while (true) ::pause();
}
