// DEPLOYMENT CONFIGURATION: see deployment.hpp. Nothing else in the
// program holds these values.
#include "hosting/deployment.hpp"

#include "bridge/connect_link.hpp"

namespace novra::hosting::deployment {
namespace {

// The public keys and the pre-shared key are kept in pieces and joined at
// run time, so that no single literal in the binary is the whole key.
std::string join(std::initializer_list<std::string_view> pieces) {
  // Concatenates the pieces in the given order; with no pieces the result is empty.
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

// Host and port are kept apart and joined by rendezvous_addr into "host:port".
constexpr std::string_view kRendezvousHost = "rv.relay.novra.app";
constexpr std::string_view kRendezvousPort = "8445";

// The rendezvous server's ML-KEM-768 public key (1184 bytes), stored as one
// text and trimmed before use.
constexpr std::string_view kMlkem =
    "48056ac92632072cca432a93123898557dc0916423f1aa60ec4eb319c1245b5f20230555e3952c9fea45ec637a3b58fd"
    "1454509c2ed412aa6a88c38b7692862ed668ff29b35c0b9111e683d8f3be9c9f12a256ece54d509826d3d5cb166b30b4"
    "ad8348f1fd1e646802bab71ed519d86cc1107272e91abe6d99109c7eceb910892287c2c732881d104f4a3d2f4bf65ad0"
    "a5ec2c05ce41ff82753c4e92caf52a78c6afc2e85fe37401343305b5b51202768b437e786360eb1fd444314e26d7eb78"
    "158aa30959c9478ca08614ea1e729a64df9f0cb0a2f0182d566b6bb3ebad5351e019aeb29a83d02f940df06be8729236"
    "8e26451f0c5e2d0581a5a1938192fba7ba27a217d6dae6e7b3ff54bcb1454731d58d8c11e0fdeadea914334cd88a19b2"
    "1e2ed2b4688a2b5be66a142a23a53f5f4ace78a12569dbe66babbf410a2a7bc78ba42d41021ae3747da4f63f55acbf5e"
    "e0f166751a1888863f454b21a19ce059b6da41e9548f1b7e11c839439ae78aa57fc6aa0b4c97c287aa92f58a65b9fdd4"
    "d2496abef9090129a4e1514bf6943b394a37b23e3ecf8d257d6229cef90bf2f5c2588066c7d70afad9e74eac2eb95af9"
    "6fdc99442cf3c91e6e7ee347e0e3a3eaf0775c6210b4d7261dcda63364824736faf7c2f6303e3352b1a40fdc7b8f1b4a"
    "2a9edc0505064717f61d316622f32d7b8f7d4bbdb042ffd8ce1a6e82edc2938fa035f3a53dea006ee63a955965c41244"
    "55f80f61b4306937a5c4823f0ce9189415c0f9e076b519bb99a2178f185171cd495518dd5b3a6cbf9cbc142f12e5ace7"
    "0792fd6372e9bf62806fa079b6f0d31f0d17e6b0b78453383099771d253dd7ffa09e5aa66b27e5dca3993366273d8519"
    "273645a421433f5be6d16173c18dd69958421ea3369c819b8f2193e99e4567d9bbd12ada96ae8e463580a80391f6532b"
    "1f7ddbed419386adca49d3c9a3f1687f1a75778d2d1ce132be8bd13c160e485457f40ebbc8deab967e479341a0c04e0b"
    "0485abfe74597cd689f912ad9c6b5d353c03efd7068d43da7e2a1b50ea3edba4697ee334fe96b970a781e8bc000b6d27"
    "b5f7b73c0d28db5a8aad2ea42749d63f80975e3c74de26fd731373b7bb5ebac3a0e82ecfd566e4fa3a24ea6d065e34c0"
    "716a8c1df15c0a21ea4634e42783b19c30f5c11f051f78a1c9fde747408a4060da5a5dde2c8dc9591d6cac1d56468539"
    "3d1e5c7986358b6495e064599f65541005afda8589112cff257f173320ada234cc81f694b922f4fe7addcfa054e9e080"
    "fda17f4328153fed9a8b35f62183f5fa2e1e7367aec5a286d6d53c90109e0ebbe13587ca13405f9da5f1026b97216932"
    "1fac2f03c702de4a14e94a4d79348d3cf84a59674623affb2c6b234ddac22d5374ffec106e8e673e01b35cafadb7afac"
    "df263bb8c55256ffa127804e4772c2d12c09c13ae0abdd71661d27fea754254df8b12923fe1ae0e7b78637475d67e190"
    "97d6664cb9e70fc27fdcfeb1f93b9559e90a6d22f790a1484fadb24ff4e04060fd0e0b1be412ffe85315361f8bfe5f37"
    "08e107c014a66cad872f7215714d8732aa42bc2281548ad861473efca2ad68644a3c49f29098cacdc794fcf71e049177"
    "854f308d8bed71c651e99f970e511bc541e828578d3df7075b7368ed58905a52";

}  // namespace

std::string rendezvous_id() { return "novra-rv1"; }
// The host text, a colon, then the port digits.
std::string rendezvous_addr() { return std::string(kRendezvousHost) + ":" + std::string(kRendezvousPort); }
std::string rendezvous_transport() { return "tcp"; }
std::string rendezvous_sni() { return "cdn-rv"; }
// Four 16-digit pieces joined in order give the 64 hex digits the header promises; reordering them
// changes the key.
std::string rendezvous_x25519() {
  return join({"07ed1d1cb14f02e8", "e6ed9656a51d0a39", "8028b4234e5bdd61", "d6ff1a5d5ff02577"});
}
// Only spaces and newlines at either end are removed; tabs, carriage returns and anything inside
// the text are kept. The view is trimmed without copying, and one std::string is made at the end.
std::string rendezvous_mlkem() {
  std::string_view k = kMlkem;
  while (!k.empty() && (k.front() == ' ' || k.front() == '\n')) k.remove_prefix(1);
  while (!k.empty() && (k.back() == ' ' || k.back() == '\n')) k.remove_suffix(1);
  return std::string(k);
}
// Same shape as the x25519 key: four 16-digit pieces, joined in order, give 64 hex digits.
std::string rendezvous_psk() {
  return join({"017fedcb553d9f40", "df4764148e40f121", "9a20cb0fdaa62fd9", "0dc26997adab06b8"});
}

// Forwards to the constant in bridge/connect_link.hpp, so the relay domain has one definition
// shared with that module.
std::string_view relay_domain() { return bridge::kRelayDomain; }
// A view of a string literal, valid for the whole run of the program.
std::string_view push_relay_url() { return "https://api.novra.app/relay/push"; }

}  // namespace novra::hosting::deployment
