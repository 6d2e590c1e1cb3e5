/*
 * Chooses the IPv4 address phones are offered: two small parsers read dotted-decimal text, the
 * addresses are sorted into Tailscale and private-LAN classes, and a probe socket asks the system
 * which local address routes outward. host_ip looks for a listed Tailscale address first and opens
 * the probe only when none is found, then passes both to choose_host_ip. Under test hooks, a
 * mutex-guarded seam can replace the whole lookup.
 */
#include "phone/host_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "shell/host_names.hpp"

namespace novra::phone {
namespace {

// Any fixed routable address serves: connecting a UDP socket sends nothing,
// it only makes the system pick the outgoing interface.
constexpr const char* kRouteProbeTarget = "1.1.1.1";

// Empty parts are kept, so "1..2" gives three parts and "" gives one; the last part passes npos as
// its length, which takes the rest of the text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// An unsigned 8-bit decimal, a leading "+" allowed.
std::optional<unsigned> octet(std::string_view part) {
  // from_chars accepts no sign, so the "+" is stripped here; a lone "+" then fails as empty.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
  return value;
}

#ifdef NOVRA_TEST_HOOKS
std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
// An empty outer optional means look at the system; one holding none means answer no address. The
// environment variable is read once, when the static is first initialised.
std::optional<std::optional<std::string>>& seam() {
  static std::optional<std::optional<std::string>> value = [] {
    std::optional<std::optional<std::string>> v;
    if (const char* env = std::getenv("NOVRA_TEST_PHONE_ADDRESS"))
      v = *env ? std::optional<std::string>(env) : std::nullopt;
    return v;
  }();
  return value;
}
#endif

}  // namespace

bool is_tailscale_ip(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.size() != 4) return false;
  auto a = octet(parts[0]);
  auto b = octet(parts[1]);
  return a && b && *a == 100 && *b >= 64 && *b <= 127;
}

bool is_lan_ip(std::string_view text) {
  if (text.starts_with("192.168.") || text.starts_with("10.")) return true;
  if (!text.starts_with("172.")) return false;
  auto rest = split_dots(text.substr(4));
  if (rest.size() != 3) return false;
  auto second = octet(rest[0]);
  return second && *second >= 16 && *second <= 31;
}

std::optional<std::string> route_probe_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, kRouteProbeTarget, &target.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket only records a peer, so nothing is sent; getsockname then gives the
  // local address the system chose for that route.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      std::string address = text;
      if (address != "127.0.0.1" && address != "0.0.0.0") found = address;
    }
  }
  ::close(fd);
  return found;
}

std::optional<std::string> choose_host_ip(const std::vector<std::string>& listed,
                                          const std::optional<std::string>& probed) {
  std::optional<std::string> tailscale, lan;
  for (const auto& a : listed) {
    if (a.empty() || a == "127.0.0.1") continue;
    // The first Tailscale and the first LAN address are kept wherever they appear, so a Tailscale
    // address listed after a LAN one still wins.
    if (!tailscale && is_tailscale_ip(a)) tailscale = a;
    if (!lan && is_lan_ip(a)) lan = a;
  }
  if (tailscale) return tailscale;
  if (probed && (is_tailscale_ip(*probed) || is_lan_ip(*probed))) return probed;
  return lan;
}

std::optional<std::string> host_ip() {
#ifdef NOVRA_TEST_HOOKS
  {
    std::lock_guard guard(seam_mutex());
    if (seam()) return *seam();
  }
#endif
  auto listed = local_ipv4_addresses();
  // This repeats choose_host_ip's first rule so that a listed Tailscale address returns before the
  // probe socket is opened.
  for (const auto& a : listed)
    if (a != "127.0.0.1" && is_tailscale_ip(a)) return a;
  return choose_host_ip(listed, route_probe_address());
}

#ifdef NOVRA_TEST_HOOKS
namespace host_address_testing {
void set_address(std::optional<std::string> address) {
  std::lock_guard guard(seam_mutex());
  seam().emplace(std::move(address));
}
void use_system() {
  std::lock_guard guard(seam_mutex());
  seam().reset();
}
}  // namespace host_address_testing
#endif

}  // namespace novra::phone
