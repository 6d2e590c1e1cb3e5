/*
 * Works out how far tests stretch their waits. A valid NOVRA_TEST_TIME_SCALE wins; otherwise the
 * factor is measured from load and allowed cores on every call. wait_until polls against a
 * deadline stretched by that factor.
 */
#include "support/test_time.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace novra::test {
namespace {

double from_environment() {
  const char* text = std::getenv("NOVRA_TEST_TIME_SCALE");
  if (!text || !*text) return 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // Rejects trailing text such as "2x", and !(v >= 1) also rejects NaN.
  if (end == text || *end != '\0' || !(v >= 1)) return 0;
  return std::min(v, kMaxTimeScale);
}

double measured() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  double busy = online > 0 ? load / static_cast<double>(online) : 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  int allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(online);
  // Example: a load of 6 over 4 online cores gives busy 1.5. With 2 allowed cores small is 2, so
  // the result is 2.
  double small = allowed > 0 && allowed < 4 ? 4.0 / allowed : 1;
  return std::clamp(std::max(busy, small), 1.0, kMaxTimeScale);
}

}  // namespace

double time_scale() {
  double fixed = from_environment();
  return fixed > 0 ? fixed : measured();
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * time_scale()));
}

bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  // Only the limit is scaled; the polling step is used as given.
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace novra::test
