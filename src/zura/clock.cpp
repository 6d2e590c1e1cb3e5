/*
 * Keeps the clock as an atomic function pointer, by default whole system seconds since the epoch;
 * now_unix calls whichever function is stored, and set_clock swaps it on any thread.
 */
#include "zura/clock.hpp"

#include <atomic>
#include <chrono>

namespace novra::zura {
namespace {

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::atomic<std::int64_t (*)()> g_clock{&system_now};

}  // namespace

std::int64_t now_unix() { return g_clock.load()(); }

void set_clock(std::int64_t (*now)()) { g_clock.store(now ? now : &system_now); }

}  // namespace novra::zura
