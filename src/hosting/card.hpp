// The host's connection card and access rotation. The card carries the
// public address of the hosted bridge ("https://{svcId}.{relay domain}"),
// the access key and the host's name: as a connection link
// ("novra://connect/" + Base64url of the long card) inside a QR code, and as
// the short card's plain JSON with the rendezvous entry for clients that
// open their own tunnel. Both carry secrets: shown to this computer's user
// and printed by the switches, never stored.
#pragma once

#include <optional>
#include <string>

#include "model/host_records.hpp"
#include "model/host_results.hpp"
#include "result.hpp"

namespace novra::hosting {

// The card of the current access key and svcId (sets the host folder up).
Result<model::HostPairingCard> host_pairing_qr();
// Issues a new access key and svcId, stops both children (the launcher
// starts them again with the new identity) and answers the new card.
Result<model::HostPairingCard> host_rotate_qr();
// The hosted bridge's public address; nothing when host.json cannot be read.
std::optional<std::string> host_public_url();

// The relay domain of a rendezvous entry: its `svyaz` trimmed, else the
// built-in domain, without trailing dots.
std::string relay_domain_of(const model::Rendezvous& rv);
// The compact JSON texts of the two cards.
std::string long_card_json(const std::string& key, const model::HostState& state, const std::string& url);
std::string short_card_json(const std::string& key, const model::HostState& state, const model::Rendezvous& rv);

}  // namespace novra::hosting
