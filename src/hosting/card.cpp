#include "hosting/card.hpp"

#include <nlohmann/json.hpp>

#include "bridge/connect_link.hpp"
#include "hosting/children.hpp"
#include "hosting/deployment.hpp"
#include "hosting/host.hpp"
#include "model/json_writer.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/qr_image.hpp"

namespace novra::hosting {

namespace {

using json = nlohmann::json;

std::string public_url(const model::HostState& state, const model::Rendezvous& rv) {
  return "https://" + state.svcId + "." + relay_domain_of(rv);
}

}  // namespace

std::string relay_domain_of(const model::Rendezvous& rv) {
  // A blank or all-whitespace `svyaz` falls back to the built-in domain; trailing dots are then
  // stripped from whichever domain was chosen.
  std::string_view d = model::trim_unicode(rv.svyaz);
  if (d.empty()) d = deployment::relay_domain();
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  return std::string(d);
}

std::string long_card_json(const std::string& key, const model::HostState& state, const std::string& url) {
  // Keys are written compactly by write_json; this card holds the full public URL rather than the
  // rendezvous details.
  json card = {{"key", key}, {"name", state.name}, {"type", "novra-bridge"}, {"url", url}, {"v", 1}};
  return model::write_json(card);
}

std::string short_card_json(const std::string& key, const model::HostState& state, const model::Rendezvous& rv) {
  json card = {{"k", key},
               {"n", state.name},
               {"rv",
                {{"a", rv.addr},
                 {"id", rv.id},
                 {"m", rv.mlkem},
                 {"psk", rv.psk},
                 {"sni", rv.sni},
                 {"tr", rv.transport},
                 {"x", rv.x25519}}},
               {"svc", state.svcId},
               {"t", "novra-host"},
               {"v", 1}};
  return model::write_json(card);
}

Result<model::HostPairingCard> host_pairing_qr() {
  model::HostState state = TRY(host_ensure_init());
  std::string key = TRY(read_access_key());
  // read_rendezvous returns a value without a Result, so a card is still built whatever it gives.
  model::Rendezvous rv = read_rendezvous();
  model::HostPairingCard card;
  // The QR image encodes this link, not the short card.
  card.payload = "novra://connect/" + bridge::base64url_encode(long_card_json(key, state, public_url(state, rv)));
  card.payloadFull = short_card_json(key, state, rv);
  card.qrPngBase64 = TRY(qr_png_base64(card.payload));
  card.svcId = state.svcId;
  card.name = state.name;
  card.keyRotatedAt = state.keyRotatedAt;
  return card;
}

Result<model::HostPairingCard> host_rotate_qr() {
  fs::path folder = TRY(host_dir());
  {
    // The lock covers the read, the new key and identity, and the three file writes. It is
    // released before the children are stopped and before host_pairing_qr reads the files again.
    HostLock lock(folder);
    model::HostState state = TRY(host_init(folder));
    std::string key = new_access_key();
    state.keyHash = host_key_hash(key);
    state.svcId = random_hex(16);
    state.keyRotatedAt = host_time_now();
    TRY(write_file_atomic(folder / "access-key", key));
    TRY(write_host_state(state));
    TRY(write_clients_json(state));
  }
  // In another process than the running application these slots are empty;
  // that application's launcher sees the new identity in host.json instead.
  host_stop_child(Slot::Tunnel);
  host_stop_child(Slot::Bridge);
  app_log("host", "доступ перевыпущен: новый ключ и новый svcId");
  // The returned card is rebuilt from what was just written to disk.
  return host_pairing_qr();
}

std::optional<std::string> host_public_url() {
  auto state = read_host_state();
  if (!state) return std::nullopt;
  return public_url(*state, read_rendezvous());
}

}  // namespace novra::hosting
