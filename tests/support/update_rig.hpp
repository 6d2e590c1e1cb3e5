// What tests of the self-updater need: a throwaway minisign key that signs
// the way releases are signed (both signature forms, with the trusted
// comment's global signature), tar.gz packages of an install folder (also
// with the hostile entries a package must never get away with), and a
// loopback HTTPS server under the built-in update addresses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_bridge.hpp"

namespace novra::test {

std::string base64(std::string_view bytes);

struct SigningKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};

  static SigningKey make();
  // The public-key file's text, and that text in Base64 (the form the
  // built-in configuration and NOVRA_TEST_UPDATE_PUBKEY hold).
  std::string public_file() const;
  std::string public_base64() const;

  struct SignOptions {
    bool prehashed = true;  // "ED"; false gives the older "Ed"
    std::string trusted_comment = "timestamp:1760000000\tfile:package.tar.gz\thashed";
    // The key id written into the signature, in place of this key's own.
    std::optional<std::array<std::uint8_t, 8>> claimed_id;
    // A trusted comment other than the one that was signed.
    std::optional<std::string> shown_comment;
  };
  // The signature file's text for `data`.
  std::string sign(std::string_view data, const SignOptions& options) const;
  std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }
};

struct PackEntry {
  enum Kind { File, Dir, Symlink, Hardlink };
  std::string path;
  std::string content;  // File
  Kind kind = File;
  std::string target;   // Symlink, Hardlink
  int mode = 0644;
};

// A tar.gz holding the entries in order, as bytes.
std::string make_package(const std::vector<PackEntry>& entries);

// The entries of an install folder of `version`: the marker, the program
// `program` (a copy of `program_source`, or a small script when that is
// empty) and a resource file that tells the versions apart.
std::vector<PackEntry> install_entries(const std::string& version, const std::string& program = "novra-raveve",
                                       const std::filesystem::path& program_source = {});

// Lays an install folder out on disk from the same entries.
void write_install(const std::filesystem::path& dir, const std::vector<PackEntry>& entries);

// The built-in update addresses' hosts, as the configuration names them.
std::vector<std::string> update_hosts();

// A loopback HTTPS server that answers under both built-in update addresses
// (`map_in_process` points this process's HTTP client at it; `environment`
// gives NOVRA_TEST_MAP_HOST for child programs).
class UpdateServer {
 public:
  explicit UpdateServer(const std::filesystem::path& tls_dir);
  FakeBridge& server() { return *server_; }
  void map_in_process() const;
  std::string map_host_env() const;
  std::string ca_file() const { return server_->ca_file(); }
  // The first and second manifest address's path on the server.
  static constexpr const char* kFirstPath = "/dl/novra-agents/latest.json";
  static constexpr const char* kSecondPath = "/dl/latest.json";
  // An address of the server for a package path.
  std::string package_url(const std::string& path) const;
  // A manifest offering `version` from `url` with `signature_file`.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature_file,
                              const std::string& notes = "Исправления и улучшения");

 private:
  std::unique_ptr<FakeBridge> server_;
};

}  // namespace novra::test
