// Runs the phone API server the way the application does, on this machine's
// real interfaces, and reports what it chose, as one JSON line:
//   {"hostIp": address or null, "addresses": [...], "allowed": [...],
//    "port": listening port or null, "log": [api log lines],
//    "answers": {"<url>": status (0: no connection), ...}}
// Meant to run inside a private network namespace (unshare -rn) whose
// interfaces the caller set up; it asks GET /api/agents of every address
// given after the HOME folder argument, with a Host header naming that
// address.
//   phone_netns_probe HOME PORT ADDRESS...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "phone/api_server.hpp"
#include "phone/host_address.hpp"
#include "shell/config.hpp"
#include "shell/host_names.hpp"

int main(int argc, char** argv) {
  using nlohmann::json;
  if (argc < 3) {
    std::fprintf(stderr, "usage: phone_netns_probe HOME PORT ADDRESS...\n");
    return 2;
  }
  ::setenv("HOME", argv[1], 1);
  auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  novra::model::Config config = novra::get_config();
  config.apiEnabled = true;
  config.apiPort = port;
  if (!novra::save_config(config)) return 3;
  novra::phone::api_server_apply_config();
  for (int i = 0; i < 500 && !novra::phone::api_server_port(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  json out;
  auto ip = novra::phone::host_ip();
  out["hostIp"] = ip ? json(*ip) : json(nullptr);
  out["addresses"] = novra::local_ipv4_addresses();
  out["allowed"] = novra::this_computer_names();
  auto listening = novra::phone::api_server_port();
  out["port"] = listening ? json(*listening) : json(nullptr);
  json answers = json::object();
  novra::http::Client client;
  for (int i = 3; i < argc; ++i) {
    std::string url = std::string("http://") + argv[i] + ":" + std::to_string(port) + "/api/agents";
    novra::http::Request r{.url = url};
    r.timeout = std::chrono::seconds(5);
    auto got = client.send(r);
    answers[url] = got ? got->status : 0;
  }
  out["answers"] = answers;
  json log = json::array();
  std::ifstream in(std::string(argv[1]) + "/.novra-agents/logs/app.log");
  for (std::string line; std::getline(in, line);)
    if (line.find("[api]") != std::string::npos) log.push_back(line);
  out["log"] = log;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
