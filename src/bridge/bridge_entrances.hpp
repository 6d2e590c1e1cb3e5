// The two bridge entrances (main and reserve) and which one the process uses.
//
// Every bridge request puts its URL through on_active_entrance when it is
// built; every transport failure of such a request goes through
// entrance_failover when its error text is made, which may switch the
// process to the other entrance after that entrance passed its health check.
// The watcher thread moves the process back to the main entrance once the
// main entrance answers again. The choice is not stored: each start begins
// on the main entrance.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace novra::bridge {

inline constexpr std::string_view kMainEntrance = "https://bridge.novra.app";
inline constexpr std::string_view kReserveEntrance = "https://bridge-reserve.novra.app:9443";

// 0 main, 1 reserve.
std::string_view entrance(int index);
int active_entrance_index();
std::string active_entrance();

// Both trimmed of white space and trailing "/" are equal, ASCII letters
// compared without regard to case.
bool same_base_url(std::string_view a, std::string_view b);

// The rest of `url` after `entrance` ("" , or beginning with "/" or "?"), or
// nullopt when the URL is not on that entrance.
std::optional<std::string> entrance_rest_after(std::string_view url, std::string_view entrance);

// An entrance URL moved onto the entrance in use; any other URL unchanged.
std::string on_active_entrance(std::string_view url);

// An entrance address becomes the entrance in use; any other address is
// trimmed and loses its trailing slashes.
std::string canonical_bridge_base(std::string_view address);

// Both entrances (the one in use first) for an entrance address; else the
// trimmed address alone.
std::vector<std::string> bridge_entrances_for(std::string_view address);

// GET base + "/healthz" (6 s): healthy when 200 and the body holds "novra-bridge".
bool probe_bridge_health(std::string_view base);

// The user text of a transport failure of the name or connection class
// (probing and maybe switching entrance first); nullopt for every other
// failure, whose text the caller makes.
std::optional<std::string> entrance_failover(const http::TransportError& error, std::string_view target);

// Asks the watcher to try the main entrance early.
void request_entrance_recheck();

// Starts the watcher thread "bridge-entrance-return" (once per process).
void bridge_entrance_return_spawn();

// The watcher's pauses; production values by default.
struct WatcherTimings {
  std::chrono::milliseconds wait{10000};
  std::chrono::milliseconds return_after{180000};
  std::chrono::milliseconds recheck_after{20000};
  std::chrono::milliseconds probe_gap{5000};
};

#ifdef NOVRA_TEST_HOOKS
namespace entrance_testing {
// Back to the main entrance, no failed probe remembered, no recheck pending.
void reset();
void set_active(int index);
// Runs the watcher loop on the calling thread until `stop` answers true.
void run_watcher(const WatcherTimings& timings, const std::function<bool()>& stop);
}  // namespace entrance_testing
#endif

}  // namespace novra::bridge
