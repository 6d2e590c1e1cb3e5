// One SSH connection per machine for the status and discovery runs.
//
// A bare ssh run connects and authenticates anew: most of a second even on
// loopback, so asking twenty agents one after another took tens of seconds.
// Runs given `share_ssh_connection` go through OpenSSH's connection sharing
// instead: the first run to a machine leaves a master connection behind
// (ControlMaster=auto), which stays `kSharedConnectionLinger` after its last
// use, and later runs open a session on it without a new handshake.
//
// What a caller can rely on:
// - A master is shared only by runs with the same destination, port and key
//   path: its control socket's name is a hash of the three, so a run with
//   other credentials never rides on an authenticated connection it could
//   not make itself.
// - The sockets live in the data folder's "ssh" folder, which is kept at mode
//   0700 and must belong to this user. When that cannot be had, or the socket
//   path would pass the length a Unix socket may have, the run simply
//   connects on its own as before.
// - A master that died leaves a stale socket; ssh notices, removes it and
//   connects anew, so a dead master never fails a run.
// - The command line is otherwise the same as without sharing: the options
//   go before the "--" that ends ssh's options.
// - `end_ssh_connection_sharing` (application exit) closes every master this
//   process used and turns sharing off; `close_shared_ssh_connections`
//   closes them and lets later runs start new ones (tests).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/ssh_run.hpp"
#include "shell/process.hpp"

namespace novra {

// How long a master stays after its last session ended. The status poll
// asks every 15 seconds, so one connection serves a window left open.
inline constexpr std::chrono::seconds kSharedConnectionLinger{30};

// What tells connections apart: the destination (as validated), the port
// and the key path. Runs with the same key may share a connection.
std::string ssh_connection_key(const SshAddress& address, std::string_view destination);

// The control socket of the connection to `destination` (as validated) with
// the address's port and key; nullopt when sharing is not possible.
// Creates the socket folder.
std::optional<std::filesystem::path> ssh_control_path(const SshAddress& address,
                                                      std::string_view destination);

// Adds the sharing options to a prepared ssh run (from `ssh_command` or
// `ssh_base_args`) for that connection. Leaves the run as it is when sharing
// is off or not possible.
void share_ssh_connection(process::Invocation& plan, const SshAddress& address,
                          std::string_view destination);

// Asks every master this process used to end, and waits (briefly) until each
// has gone. Sessions still open on them are closed.
void close_shared_ssh_connections();

// As close_shared_ssh_connections, and no run shares a connection afterwards.
void end_ssh_connection_sharing();

}  // namespace novra
