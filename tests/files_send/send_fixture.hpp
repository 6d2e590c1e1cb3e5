// A private HOME with the fake claude on PATH (the turn fixture), a scripted
// agent server on loopback, the HTTP client kept on loopback, no
// neighbours, and helpers for stored files and the application log.
#pragma once

#include <unistd.h>

#include <fstream>

#include "bridge/bridge_entrances.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/session_refresh.hpp"
#include "http/client.hpp"
#include "support/fake_bridge.hpp"
#include "turns/turn_fixture.hpp"

namespace novra::test {

class FileSendTest : public TurnTest {
 protected:
  FileSendTest() {
    http::test_hooks::reset();
    http::test_hooks::set_loopback_only(true);
    bridge::entrance_testing::reset();
    bridge::set_neighbours({});
    bridge::testing_forget_refused_tokens();
  }
  ~FileSendTest() override {
    server.stop();
    http::test_hooks::reset();
    bridge::set_neighbours({});
  }

  // A file of the store with this content; its Attachment.
  turns::Attachment stored(const std::string& name, const std::string& content, const std::string& as = "") {
    fs::path path = home.data_dir() / "files" / ("20260101-000000-000-" + name);
    write_file(path, content);
    return {"document", path.string(), as.empty() ? name : as, "text/plain", {}};
  }
  // A sparse file of the store of exactly `size` bytes (nothing is written).
  turns::Attachment stored_sparse(const std::string& name, std::uint64_t size) {
    fs::path path = home.data_dir() / "files" / name;
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, size);
    return {"document", path.string(), name, "application/pdf", {}};
  }

  void add_http_agent(const std::string& id, json extra = json::object(), std::string url = "") {
    json connector = {{"kind", "http"}, {"url", url.empty() ? server.base_url() + "/api/agents/" + id + "/send" : url},
                      {"token", "tok-1"}};
    for (auto& [k, v] : extra.items()) connector[k] = v;
    add_agent({{"id", id}, {"connector", connector}});
  }

  std::string log_text() { return read_file(home.data_dir() / "logs" / "app.log"); }

  // A host name that never names this computer ("localhost") cannot show a
  // placement; tests that need one skip on such a machine.
  static bool host_name_usable() { return this_host_name() != "localhost" && !this_host_name().empty(); }
  static std::string this_host_name() {
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    std::string name(host);
    return name.substr(0, name.find('.'));
  }

  static std::string base64_of(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
      for (int k = 18; k >= 0; k -= 6) out += abc[(n >> k) & 63];
    }
    if (i + 1 == bytes.size()) {
      unsigned n = (unsigned char)bytes[i] << 16;
      out += abc[(n >> 18) & 63];
      out += abc[(n >> 12) & 63];
      out += "==";
    } else if (i + 2 == bytes.size()) {
      unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
      out += abc[(n >> 18) & 63];
      out += abc[(n >> 12) & 63];
      out += abc[(n >> 6) & 63];
      out += '=';
    }
    return out;
  }

  FakeBridge server;
};

}  // namespace novra::test
