// Checks and options shared by every `ssh`/`scp` call that reaches an agent's
// machine: quoting of values put into remote shell commands, refusal of host
// and user names that ssh could take for options, and the host-key options
// (which known-hosts files ssh reads and whether an unknown key is refused).
// Agent status, control and discovery use them, and so do the SSH turns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace novra {

// The text in single quotes for a POSIX shell; every single quote inside is
// written '\''. An empty text gives ''. Used for every value that goes into a
// remote script, also one that would need no quoting.
std::string shell_quote(std::string_view text);

// A value as a word to paste into a terminal: as it stands when no shell
// would change it (letters, digits, "/._~-" and the bytes of non-ASCII
// letters), else in single quotes, a leading "~/" left outside them so that
// it still means the home folder.
std::string shell_word(std::string_view text);

// True for an IPv6 address literal, optionally with a "%zone".
bool is_ipv6_host_literal(std::string_view text);

// Checks the host (which may carry "user@") and the optional user and gives
// the ssh destination: "user@host" or "host", both parts trimmed. A host or
// user that begins with "-" or holds characters outside letters, digits, "-",
// "." and "_" (hosts may also be IPv6 literals) is refused with the user's
// text, so nothing the user typed can become an ssh option.
Result<std::string> validate_agent_host(std::string_view host,
                                        const std::optional<std::string>& user);

// The host part of a connector's host text: after its last "@", or all of it.
std::string ssh_host_part(std::string_view host);

// The application's own known-hosts file (data folder/ssh/known_hosts; its
// folder is created) and the user's ~/.ssh/known_hosts when it exists.
std::optional<std::filesystem::path> app_known_hosts_path();
std::optional<std::filesystem::path> user_known_hosts_path();

// Names under which a host's key is recorded: "host" for port 22, else
// "[host]:port" and then "host".
std::vector<std::string> known_host_names(std::string_view host, uint16_t port);

// Appends the host-key options for `host` (the host part, not the
// destination) and `port` to an ssh argument list: "-o UserKnownHostsFile=…"
// naming our file and the user's, and "-o StrictHostKeyChecking=yes" once a
// file knows the host, "accept-new" before. Never fails; may run `ssh -G` and
// `ssh-keygen -F`, whose answers are remembered for the process's life.
void ssh_known_hosts_args(std::vector<std::string>& args, std::string_view host,
                          std::optional<uint16_t> port);

}  // namespace novra
