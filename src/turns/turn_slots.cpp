/*
 * Counts running one-shot turns in one process-wide counter guarded by a mutex. turn_slot_acquire
 * waits on the condition variable, rechecking the configured limit every half second, then
 * increments the counter. It returns a TurnSlot whose destructor decrements the counter and wakes
 * one waiter.
 */
#include "turns/turn_slots.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "shell/app_log.hpp"
#include "turns/turn_config.hpp"

namespace novra::turns {
namespace {

struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;
};

Slots& slots() {
  static Slots s;
  return s;
}

// 1.5s, 2s, 12.000318s: whole seconds, then the fraction without trailing zeros.
std::string seconds_text(std::chrono::nanoseconds d) {
  // Example: 12000318000 ns gives "12", then the fraction padded to nine digits as "000318000",
  // trimmed to "000318", so the result is "12.000318s".
  auto ns = d.count();
  std::string out = std::to_string(ns / 1000000000);
  long long frac = ns % 1000000000;
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09lld", frac);
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace

TurnSlot turn_slot_acquire() {
  auto start = std::chrono::steady_clock::now();
  Slots& s = slots();
  std::unique_lock lock(s.mu);
  bool logged = false;
  while (true) {
    std::uint32_t limit = turn_config().maxConcurrent;
    if (limit == 0) limit = 1;
    if (s.running < limit) break;
    if (!logged && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
      app_log("queue", "ожидание свободного слота (лимит " + std::to_string(limit) + ")");
      logged = true;
    }
    // The timed wait lets a raised limit take effect even when no slot is given back.
    s.cv.wait_for(lock, std::chrono::milliseconds(500));
  }
  ++s.running;
  if (logged)
    app_log("queue", "слот получен после ожидания " + seconds_text(std::chrono::steady_clock::now() - start));
  return TurnSlot();
}

TurnSlot::~TurnSlot() {
  if (!held_) return;
  Slots& s = slots();
  {
    std::lock_guard lock(s.mu);
    // The check keeps the unsigned counter from wrapping below zero.
    if (s.running > 0) --s.running;
  }
  s.cv.notify_one();
}

unsigned turn_slots_running() {
  std::lock_guard lock(slots().mu);
  return slots().running;
}

}  // namespace novra::turns
