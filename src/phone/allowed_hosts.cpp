/*
 * Collects the names this computer answers to: addresses first, then HOSTNAME, then the system
 * host name, keeping the first-seen order.
 */
#include "phone/allowed_hosts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "model/unicode.hpp"
#include "phone/host_address.hpp"

namespace novra::phone {
namespace {

void add_once(std::vector<std::string>& names, std::string name) {
  if (name.empty() || name == "localhost" || name == "127.0.0.1") return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

void add_host_name(std::vector<std::string>& names, std::string_view raw) {
  std::string name = model::to_lower_full(model::trim_unicode(raw));
  if (name.empty()) return;
  // "Box.Lan" gives "box.lan" and "box"; a name without a dot gives itself twice, and add_once
  // keeps one copy.
  std::string short_name = name.substr(0, name.find('.'));
  add_once(names, name);
  add_once(names, short_name);
}

}  // namespace

std::vector<std::string> api_allowed_hosts() {
  std::vector<std::string> names;
  for (auto& address : local_ipv4_addresses()) add_once(names, std::move(address));
  if (const char* env = std::getenv("HOSTNAME")) add_host_name(names, env);
  char host[256] = {0};
  // The buffer is zeroed and one byte is withheld from gethostname, so a name that is cut short
  // still ends in NUL.
  if (::gethostname(host, sizeof host - 1) == 0) add_host_name(names, host);
  return names;
}

}  // namespace novra::phone
