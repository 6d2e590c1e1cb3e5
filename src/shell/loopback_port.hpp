// Whether a program of this computer listens on a TCP port of the loopback
// address: the one probe behind host mode's "is the bridge's port taken"
// and the agents' local proxy detection.
#pragma once

#include <chrono>
#include <cstdint>

namespace novra {

// True when something accepts a TCP connection on 127.0.0.1:port within
// `wait` (a non-blocking connect, waited for once). The connection is closed
// at once, before anything is sent; no error is reported, a failure is false.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds wait);

}  // namespace novra
