// What host mode knows of its bridge server's health: the answer of its
// health request, the last confirmation that the running server (pid, port)
// is ours for owner access, and the problem of its current start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace novra::hosting {

// The health answer of the bridge on 127.0.0.1:port (GET /healthz with `ok`
// true, bounded by `timeout`), as its JSON text; nothing otherwise.
std::optional<std::string> bridge_health(std::uint16_t port, std::chrono::milliseconds timeout);

// OWNER_CONFIRMATION: the last time the running bridge server (pid, port)
// answered its health request.
void record_owner_confirmation(int pid, std::uint16_t port);
// Whether a confirmation for (pid, port) at most 2 whole seconds old is held;
// any other record is dropped.
bool owner_confirmed(int pid, std::uint16_t port);

// HOST_BRIDGE_PROBLEM: the bridge server's current start problem.
void set_bridge_problem(std::optional<std::string> text);
std::optional<std::string> bridge_problem();

#ifdef NOVRA_TEST_HOOKS
namespace testing {
// Forgets the owner confirmation and the problem.
void forget_bridge_health();
}  // namespace testing
#endif

}  // namespace novra::hosting
