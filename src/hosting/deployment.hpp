// DEPLOYMENT CONFIGURATION. The values in deployment.cpp belong to the relay
// service this build is deployed with, not to the program's logic: the
// rendezvous entrance of the tunnel client, its public keys and pre-shared
// key, the relay domain of public bridge addresses and the push relay. A
// deployment against another relay changes that one file and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace novra::hosting::deployment {

// The rendezvous entry used while the host folder has no usable
// rendezvous.json.
std::string rendezvous_id();
std::string rendezvous_addr();       // "host:port"
std::string rendezvous_transport();
std::string rendezvous_sni();        // 6 characters
std::string rendezvous_x25519();     // 64 hex digits
std::string rendezvous_mlkem();      // 2368 hex digits
std::string rendezvous_psk();        // 64 hex digits

// The relay domain under which hosted bridges are published
// ("https://{svcId}.{domain}") when rendezvous.json names none.
std::string_view relay_domain();

// The push relay address handed to the hosted bridge server.
std::string_view push_relay_url();

}  // namespace novra::hosting::deployment
