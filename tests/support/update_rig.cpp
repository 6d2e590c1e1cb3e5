/*
 * Builds signed update fixtures. SigningKey makes a throwaway Ed25519 key and writes
 * minisign-style public-key and signature text. make_package packs PackEntry lists into an
 * in-memory tar.gz, and write_install lays the same entries out on disk. UpdateServer runs a TLS
 * FakeBridge under the hosts named in the updater settings and points this process or child
 * programs at it. manifest builds the JSON naming a package and its signature.
 */
#include "support/update_rig.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "http/client.hpp"
#include "update/minisign.hpp"

namespace novra::test {

namespace fs = std::filesystem;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the terminating NUL, so the string is cut at the first NUL to
  // drop it.
  out.resize(std::strlen(out.c_str()));
  return out;
}

namespace {
std::string bytes_of(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }
std::string id_text(const std::array<std::uint8_t, 8>& id) { return update::MinisignKey{.key_id = id}.key_id_text(); }
}  // namespace

SigningKey SigningKey::make() {
  if (sodium_init() < 0) std::abort();
  SigningKey k;
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  // The 8-byte key id is random and unrelated to the key material.
  randombytes_buf(k.id.data(), k.id.size());
  return k;
}

std::string SigningKey::public_file() const {
  // Payload: the two bytes "Ed", the 8-byte id and the 32-byte public key, 42 bytes before Base64.
  return "untrusted comment: minisign public key " + id_text(id) + "\n" +
         base64("Ed" + bytes_of(id.data(), 8) + bytes_of(pk.data(), 32)) + "\n";
}

std::string SigningKey::public_base64() const { return base64(public_file()); }

std::string SigningKey::sign(std::string_view data, const SignOptions& o) const {
  unsigned char sig[64];
  // Prehashed mode signs the 64-byte BLAKE2b digest (crypto_generichash) of the data instead of
  // the data itself, and labels the signature "ED".
  if (o.prehashed) {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk.data());
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk.data());
  }
  // The global signature covers the 64-byte data signature followed by the signed trusted comment.
  // shown_comment changes only the text written, never what was signed, so the two can be made to
  // disagree.
  const std::string global_msg = bytes_of(sig, 64) + o.trusted_comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       sk.data());
  // claimed_id changes only the id written into the signature; the signing key is still this one.
  const auto& shown_id = o.claimed_id ? *o.claimed_id : id;
  return "untrusted comment: signature from minisign secret key\n" +
         base64(std::string(o.prehashed ? "ED" : "Ed") + bytes_of(shown_id.data(), 8) + bytes_of(sig, 64)) + "\n" +
         "trusted comment: " + o.shown_comment.value_or(o.trusted_comment) + "\n" + base64(bytes_of(global, 64)) +
         "\n";
}

std::string make_package(const std::vector<PackEntry>& entries) {
  auto writer = [] {
    struct archive* w = archive_write_new();
    archive_write_add_filter_gzip(w);
    archive_write_set_format_pax_restricted(w);
    return w;
  };
  struct archive* a = writer();
  // 64 << 20 is 64 MiB. Each failed pass multiplies it by 4, to 256 MiB and then 1 GiB.
  std::vector<char> buf(64 << 20);
  std::size_t used = 0;
  // Packages of the tests are small; the buffer grows if one is not.
  for (;;) {
    // libarchive writes straight into buf and reports the length in used; a buffer that is too
    // small shows up as a failed write or close.
    if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) std::abort();
    bool ok = true;
    for (const PackEntry& e : entries) {
      struct archive_entry* en = archive_entry_new();
      archive_entry_set_pathname(en, e.path.c_str());
      archive_entry_set_perm(en, e.mode);
      archive_entry_set_mtime(en, 1760000000, 0);
      switch (e.kind) {
        case PackEntry::File:
          archive_entry_set_filetype(en, AE_IFREG);
          archive_entry_set_size(en, e.content.size());
          break;
        case PackEntry::Dir:
          archive_entry_set_filetype(en, AE_IFDIR);
          break;
        case PackEntry::Symlink:
          archive_entry_set_filetype(en, AE_IFLNK);
          archive_entry_set_symlink(en, e.target.c_str());
          break;
        case PackEntry::Hardlink:
          // A hard link is a regular-file header that names its target and carries no data, hence
          // size 0.
          archive_entry_set_filetype(en, AE_IFREG);
          archive_entry_set_hardlink(en, e.target.c_str());
          archive_entry_set_size(en, 0);
          break;
      }
      ok = ok && archive_write_header(a, en) == ARCHIVE_OK;
      if (e.kind == PackEntry::File && !e.content.empty())
        ok = ok && archive_write_data(a, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size());
      archive_entry_free(en);
    }
    ok = ok && archive_write_close(a) == ARCHIVE_OK;
    if (ok) break;
    // The failed archive is freed and a new writer is made before retrying with the larger buffer.
    archive_write_free(a);
    a = writer();
    buf.resize(buf.size() * 4);
  }
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::vector<PackEntry> install_entries(const std::string& version, const std::string& program,
                                       const fs::path& program_source) {
  // By default the program is a shell script that prints the version, so installed copies can be
  // told apart by running them.
  std::string body = "#!/bin/sh\necho " + version + "\n";
  if (!program_source.empty()) {
    std::ifstream in(program_source, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }
  // "./" comes first as the root folder; the symlink's target is relative to resources/.
  return {
      {.path = "./", .kind = PackEntry::Dir, .mode = 0755},
      {.path = ".novra-install", .content = version + "\n"},
      {.path = program, .content = body, .mode = 0755},
      {.path = "resources", .kind = PackEntry::Dir, .mode = 0755},
      {.path = "resources/release.txt", .content = "release " + version + "\n"},
      {.path = "resources/current", .kind = PackEntry::Symlink, .target = "release.txt", .mode = 0777},
  };
}

void write_install(const fs::path& dir, const std::vector<PackEntry>& entries) {
  fs::create_directories(dir);
  for (const PackEntry& e : entries) {
    const fs::path p = dir / e.path;
    switch (e.kind) {
      case PackEntry::Dir:
        fs::create_directories(p);
        break;
      case PackEntry::File: {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << e.content;
        // Only files get e.mode here; folders and links keep whatever mode the system gives them.
        fs::permissions(p, static_cast<fs::perms>(e.mode));
        break;
      }
      case PackEntry::Symlink:
        // The symlink target is stored exactly as given and resolves from the link's own folder,
        // while a hard link's target is taken relative to dir.
        fs::create_symlink(e.target, p);
        break;
      case PackEntry::Hardlink:
        fs::create_hard_link(dir / e.target, p);
        break;
    }
  }
}

std::vector<std::string> update_hosts() {
  const auto cfg = nlohmann::json::parse(context::updater_settings_json());
  std::vector<std::string> hosts;
  for (const auto& e : cfg["endpoints"]) {
    std::string url = e.get<std::string>();
    url = url.substr(std::strlen("https://"));
    hosts.push_back(url.substr(0, url.find('/')));
  }
  return hosts;
}

UpdateServer::UpdateServer(const fs::path& tls_dir) {
  fs::create_directories(tls_dir);
  server_ = std::make_unique<FakeBridge>(
      FakeBridge::Options{.tls = true, .tls_names = update_hosts(), .tls_dir = tls_dir.string()});
}

void UpdateServer::map_in_process() const {
  // Each host on port 443 is mapped to the server's port, and the server's CA is added so its
  // certificate verifies.
  for (const auto& h : update_hosts()) http::test_hooks::map_host(h, 443, server_->port());
  http::test_hooks::set_extra_ca(server_->ca_file());
}

std::string UpdateServer::map_host_env() const {
  std::string out;
  for (const auto& h : update_hosts()) {
    if (!out.empty()) out += ',';
    out += h + ":443:127.0.0.1:" + std::to_string(server_->port());
  }
  return out;
}

std::string UpdateServer::package_url(const std::string& path) const {
  // Uses the first configured host, so update_hosts must not be empty.
  return "https://" + update_hosts().front() + path;
}

std::string UpdateServer::manifest(const std::string& version, const std::string& url,
                                   const std::string& signature_file, const std::string& notes) {
  // The signature field holds the Base64 of the whole signature file text. A fixed
  // windows-x86_64-nsis entry sits beside the linux one.
  nlohmann::json m{{"version", version},
                   {"notes", notes},
                   {"pub_date", "2026-12-01T10:00:00Z"},
                   {"platforms",
                    {{"linux-x86_64-tar.gz", {{"url", url}, {"signature", base64(signature_file)}}},
                     {"windows-x86_64-nsis", {{"url", "https://example.invalid/x.exe"}, {"signature", "eA=="}}}}}};
  return m.dump();
}

}  // namespace novra::test
