/*
 * Keeps the bridge entrance the process uses (main or reserve) in one atomic index, rewrites
 * entrance URLs onto it, and switches it in two directions. On a name or connection failure,
 * entrance_failover probes the other entrance's health and swaps the index when that probe passes;
 * at most one such probe runs at a time, and none runs within 20 s of a failed one. A detached
 * watcher thread parks on a condition variable that request_entrance_recheck can wake. After a
 * stretch on the reserve it probes the main entrance three times and swaps back. Both switches use
 * compare-and-exchange against the index they saw, so a switch decided on stale state is dropped.
 */
#include "bridge/bridge_entrances.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"

namespace novra::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// Only bit 0 is read, through the mask in active_entrance_index: 0 is the main entrance, 1 the
// reserve.
std::atomic<int> g_active{0};                 // ENTRANCE_ACTIVE
// Set by request_entrance_recheck. It lets the watcher probe after recheck_after instead of
// return_after. The watcher clears it while on the main entrance and at the start of each probe
// round.
std::atomic<bool> g_recheck{false};           // RECHECK_REQUESTED
// Held by the one failover probe in flight; other failing requests skip probing and only build
// their text.
std::atomic<bool> g_probe_running{false};     // FAILOVER_PROBE_RUNNING
std::mutex g_failover_mu;                     // ENTRANCE_FAILOVER_LOCK
// Written and read only under g_failover_mu.
std::optional<Clock::time_point> g_last_failed_probe;

// The watcher's timed park. The watcher is detached and still parked when
// the process ends, so its condition variable must outlive the exit
// handlers: destroying it under a waiter blocked the exit for many seconds.
std::mutex g_wake_mu;
// Built on first use, so it is ready for whichever comes first, park or request_entrance_recheck.
std::condition_variable& wake_cv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
// Read and written only under g_wake_mu. park consumes it, so a wake posted while the watcher is
// not parked still cuts its next park short.
bool g_wake = false;
// The exchange in bridge_entrance_return_spawn makes the spawn happen at most once.
std::atomic<bool> g_watcher_started{false};

// Compares the lowered first prefix.size() bytes of text with the lowered prefix; a text shorter
// than the prefix never matches.
bool ascii_ieq_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return model::ascii_lower(text.substr(0, prefix.size())) == model::ascii_lower(prefix);
}

// Waits up to d or until woken (or until stop says so); true when woken.
bool park(std::chrono::milliseconds d, const std::function<bool()>& stop) {
  std::unique_lock lock(g_wake_mu);
  auto deadline = Clock::now() + d;
  while (!g_wake) {
    if (stop && stop()) return false;
    // Waits in slices of at most 100 ms so stop is polled at least that often even without a wake;
    // a spurious wakeup just loops to re-check g_wake and the deadline.
    auto slice = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(100));
    if (slice <= Clock::duration::zero()) return false;
    wake_cv().wait_for(lock, slice);
  }
  // Consuming the flag means one request_entrance_recheck shortens exactly one park.
  g_wake = false;
  return true;
}

bool stopped(const std::function<bool()>& stop) { return stop && stop(); }

// Each round parks, waits out the time on the main entrance, and measures how long the reserve has
// been in use. Once that passes return_after, or recheck_after when a recheck was asked, it probes
// the main entrance and switches back if every probe passes.
void watcher(const WatcherTimings& t, const std::function<bool()>& stop) {
  std::optional<Clock::time_point> since;
  while (!stopped(stop)) {
    park(t.wait, stop);                                    // step 1
    // On the main entrance there is nothing to return from; since is reset so a later switch to
    // the reserve starts a fresh count, taken right after the park that saw it.
    while (active_entrance_index() == 0 && !stopped(stop)) {  // step 2
      g_recheck = false;
      since.reset();
      park(t.wait, stop);
      if (active_entrance_index() == 1) since = Clock::now();
    }
    if (stopped(stop)) return;
    // Covers a switch to the reserve that happened during the step 1 park, which the inner loop
    // never saw.
    if (!since) since = Clock::now();                       // step 3
    auto e = Clock::now() - *since;                         // step 4
    // With the defaults, 30 s on the reserve and no recheck gives 30 < 180, so the watcher keeps
    // waiting; with g_recheck set, 30 s is not below 20 s, so it probes. A recheck asked after 10
    // s still waits until 20 s.
    if (e < t.return_after && (!g_recheck || e < t.recheck_after)) continue;

    g_recheck = false;                                      // step 5
    std::string reserve(entrance(1));
    bool healthy = true;
    // All three probes must pass, probe_gap apart. The round stops at the first failure, or as
    // soon as something else has moved the index off the reserve.
    for (int i = 0; i < 3 && healthy; ++i) {
      if (i > 0) park(t.probe_gap, stop);
      if (stopped(stop)) return;
      if (active_entrance_index() != 1 || !probe_bridge_health(kMainEntrance)) healthy = false;
    }
    int expected = 1;
    // Moves only from 1 to 0, so a change made by another thread during the probes is not undone.
    if (healthy && g_active.compare_exchange_strong(expected, 0)) {  // step 6
      app_log("bridge", "вход моста: основной " + std::string(kMainEntrance) + " снова отвечает, уходим с " + reserve);
      since.reset();
    } else {
      // A failed round restarts the count, so the next round comes only after another full wait.
      since = Clock::now();
    }
  }
}

const char* kWatcherName = "bridge-entrance-return";
const char* kWatcherOsName = "bridge-entr-ret";  // Linux thread names hold 15 bytes

}  // namespace

// Any index other than 0 gives the reserve.
std::string_view entrance(int index) { return index == 0 ? kMainEntrance : kReserveEntrance; }
int active_entrance_index() { return g_active.load() & 1; }
std::string active_entrance() { return std::string(entrance(active_entrance_index())); }

bool same_base_url(std::string_view a, std::string_view b) {
  return model::ascii_lower(trim_trailing_slashes(model::trim_unicode(a))) == model::ascii_lower(trim_trailing_slashes(model::trim_unicode(b)));
}

// Matches after trimming, with ASCII case ignored. The rest must start at a boundary: the entrance
// followed by "/api" gives "/api", but the entrance followed by "x/api" gives nullopt. The rest
// keeps its original case.
std::optional<std::string> entrance_rest_after(std::string_view url, std::string_view ent) {
  std::string_view t = model::trim_unicode(url);
  if (!ascii_ieq_prefix(t, ent)) return std::nullopt;
  std::string_view rest = t.substr(ent.size());
  if (rest.empty()) return std::string();
  if (rest.front() == '/' || rest.front() == '?') return std::string(rest);
  return std::nullopt;
}

// Entrances are tried main first. A URL on the entrance in use comes back untouched, not even
// trimmed; a URL on the other entrance has its rest put onto the active one. For example, with the
// reserve active, main + "/api/agents" becomes reserve + "/api/agents".
std::string on_active_entrance(std::string_view url) {
  for (int i = 0; i < 2; ++i) {
    auto rest = entrance_rest_after(url, entrance(i));
    if (!rest) continue;
    if (same_base_url(entrance(i), active_entrance())) return std::string(url);
    return active_entrance() + *rest;
  }
  return std::string(url);
}

std::string canonical_bridge_base(std::string_view address) {
  // Either entrance, in any case or with trailing slashes, maps to the one in use, so an address
  // stored with either follows a switch.
  if (same_base_url(address, kMainEntrance) || same_base_url(address, kReserveEntrance)) return active_entrance();
  return trim_trailing_slashes(model::trim_unicode(address));
}

std::vector<std::string> bridge_entrances_for(std::string_view address) {
  if (same_base_url(address, kMainEntrance) || same_base_url(address, kReserveEntrance)) {
    int a = active_entrance_index();
    // The entrance in use comes first, so callers try it before the other.
    return {std::string(entrance(a)), std::string(entrance(1 - a))};
  }
  return {trim_trailing_slashes(model::trim_unicode(address))};
}

bool probe_bridge_health(std::string_view base) {
  http::Request r;
  r.url = trim_trailing_slashes(model::trim_unicode(base)) + "/healthz";
  r.timeout = std::chrono::seconds(6);
  auto out = http_agent().send(r);
  // Both the 200 status and the marker text are required; a server answering 200 on that path
  // without the marker does not count.
  return out && out->status == 200 && out->body.find("novra-bridge") != std::string::npos;
}

std::optional<std::string> entrance_failover(const http::TransportError& error, std::string_view target) {
  // A timeout or would-block while connecting counts as no answer; any other connect error counts
  // as unreachable. Every other error class returns nullopt without probing.
  enum { Name, Unreachable, NoAnswer } cls;
  if (error.cls == http::ErrorClass::Resolve) {
    cls = Name;
  } else if (error.cls == http::ErrorClass::Connect) {
    cls = (error.io == http::IoKind::TimedOut || error.io == http::IoKind::WouldBlock) ? NoAnswer : Unreachable;
  } else {
    return std::nullopt;
  }

  int before = active_entrance_index();
  // Prefers the URL the transport actually tried; target stands in only when the error carries no
  // URL.
  std::string failed_url = error.url.empty() ? std::string(target) : error.url;
  std::optional<int> failed_entrance;
  for (int i = 0; i < 2 && !failed_entrance; ++i)
    if (entrance_rest_after(failed_url, entrance(i)) || same_base_url(failed_url, entrance(i))) failed_entrance = i;

  // Only a failure of the entrance in use leads to a probe. A failure on the other entrance, such
  // as a request built before a switch, does not switch back.
  if (failed_entrance && *failed_entrance == before) {
    bool may_probe = true;
    {
      std::lock_guard lock(g_failover_mu);
      if (g_last_failed_probe && Clock::now() - *g_last_failed_probe < std::chrono::seconds(20)) may_probe = false;
    }
    // The exchange claims the probe; a request failing at the same moment skips it and returns its
    // text at once instead of waiting.
    if (may_probe && !g_probe_running.exchange(true)) {
      struct Clear {
        // Runs on every exit from the block, so the claim is always released.
        ~Clear() { g_probe_running = false; }
      } clear;
      if (probe_bridge_health(entrance(1 - before))) {
        int expected = before;
        // Compares against before, so a switch another thread already made is not flipped back.
        g_active.compare_exchange_strong(expected, 1 - before);
      } else {
        std::lock_guard lock(g_failover_mu);
        g_last_failed_probe = Clock::now();
      }
    }
  }
  // Also logs a switch made by another thread meanwhile, provided this failure was on an entrance.
  int now = active_entrance_index();
  if (failed_entrance && now != before)
    app_log("bridge", "вход моста: " + std::string(entrance(before)) + " молчит, переходим на " + std::string(entrance(now)));

  std::string t(target);
  std::string text;
  switch (cls) {
    case Name: text = "Не удалось подключиться к " + t + ": имя хоста не разрешается — связи нет (dns)"; break;
    case Unreachable: text = "Не удалось подключиться к " + t + ": узел недоступен — связи нет (connection failed)"; break;
    case NoAnswer:
      text = "Не удалось подключиться к " + t + ": узел не ответил за " + std::to_string(kConnectTimeoutSec) +
             " с — связи нет (connection failed)";
      break;
  }
  // The detail, or the message when detail is empty, is appended in brackets unless it speaks of a
  // timeout in English or Russian wording; an empty result adds nothing.
  std::string detail(model::trim_unicode(error.detail.empty() ? error.message : error.detail));
  std::string low = model::ascii_lower(detail);
  bool speaks_of_timeout = low.find("timed out") != std::string::npos || low.find("timeout") != std::string::npos ||
                           detail.find("таймаут") != std::string::npos || detail.find("время ожид") != std::string::npos;
  if (!detail.empty() && !speaks_of_timeout) text += " [" + detail + "]";
  return text;
}

void request_entrance_recheck() {
  // The flag is set before the wake, so the woken watcher sees it at its next check of the elapsed
  // time.
  g_recheck = true;
  {
    std::lock_guard lock(g_wake_mu);
    // Set under the mutex so the wake cannot fall between park's check of g_wake and its wait.
    g_wake = true;
  }
  wake_cv().notify_all();
}

void bridge_entrance_return_spawn() {
  // The flag stays set even if pthread_create fails, so later calls do not retry.
  if (g_watcher_started.exchange(true)) return;
  pthread_t thread;
  // A capture-less lambda, so it converts to the plain function pointer pthread_create takes. With
  // default timings and no stop, it runs until the process ends.
  auto body = [](void*) -> void* {
    watcher(WatcherTimings{}, nullptr);
    return nullptr;
  };
  if (pthread_create(&thread, nullptr, body, nullptr) != 0) return;  // failover still works without it
  pthread_setname_np(thread, kWatcherOsName);
  pthread_detach(thread);
  app_log("bridge", std::string("поток ") + kWatcherName + " запущен");
}

#ifdef NOVRA_TEST_HOOKS
namespace entrance_testing {
// Takes the two locks one after the other. It leaves g_watcher_started and any running watcher as
// they are.
void reset() {
  g_active = 0;
  g_recheck = false;
  g_probe_running = false;
  std::lock_guard lock(g_failover_mu);
  g_last_failed_probe.reset();
  std::lock_guard wake(g_wake_mu);
  g_wake = false;
}
// Only bit 0 is kept, matching active_entrance_index.
void set_active(int index) { g_active = index & 1; }
void run_watcher(const WatcherTimings& timings, const std::function<bool()>& stop) { watcher(timings, stop); }
}  // namespace entrance_testing
#endif

}  // namespace novra::bridge
