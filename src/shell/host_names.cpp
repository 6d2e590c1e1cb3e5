/*
 * Gathers the names other machines may use to reach this computer. The IPv4 addresses come first,
 * then the host name from HOSTNAME, then the one from gethostname. Every candidate goes through
 * add_once, which keeps the first-seen order, drops repeats and leaves out localhost and
 * 127.0.0.1.
 */
#include "shell/host_names.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "model/unicode.hpp"

namespace novra {
namespace {

void add_once(std::vector<std::string>& names, std::string name) {
  // The duplicate check is a linear search, which is fine for the handful of names a computer has.
  if (name.empty() || name == "localhost" || name == "127.0.0.1") return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

void add_host_name(std::vector<std::string>& names, std::string_view raw) {
  std::string name = model::to_lower_full(model::trim_unicode(raw));
  if (name.empty()) return;
  // With no dot, find gives npos and the short name is the whole name. So "box.lan" adds "box.lan"
  // and "box", while "box" is added only once.
  std::string short_name = name.substr(0, name.find('.'));
  add_once(names, name);
  add_once(names, short_name);
}

}  // namespace

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // When the interface list cannot be read, the result is an empty list.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // A loopback interface is no address for another machine; one that is
    // down or has no link (an idle container bridge) cannot be reached either.
    if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING)) continue;
    char text[INET_ADDRSTRLEN] = {0};
    auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> this_computer_names() {
  std::vector<std::string> names;
  for (auto& address : local_ipv4_addresses()) add_once(names, std::move(address));
  if (const char* env = std::getenv("HOSTNAME")) add_host_name(names, env);
  char host[256] = {0};
  // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
  // truncated.
  if (::gethostname(host, sizeof host - 1) == 0) add_host_name(names, host);
  return names;
}

}  // namespace novra
