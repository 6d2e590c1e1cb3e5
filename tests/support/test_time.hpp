// How long a test may wait on this machine, right now.
//
// The whole suite runs in parallel, in CI on machines that may have two
// cores or be busy with other work. A test that is about order waits for the
// event itself (wait_until); a test whose subject is a time limit (the
// product gives up after 15 s) keeps its lower bound and gives its upper
// bound, and every bound it only waits within, room by one factor:
//
//   time_scale()  NOVRA_TEST_TIME_SCALE when it is set to a number >= 1;
//                 otherwise measured when asked: the machine's load per core
//                 (the one-minute load average over the cores online) or, on
//                 a process allowed fewer than four cores (taskset, a small
//                 CI runner), 4 / those cores, whichever is larger; never
//                 below 1 nor above kMaxTimeScale.
//   scaled(d)     d times that factor.
//
// Lower bounds never scale: a limit reached too early is a fault on any
// machine. The browser rig (tests/frontend/browser/rig.mjs) reads the same
// variable and measures the same way.
#pragma once

#include <chrono>
#include <functional>

namespace novra::test {

inline constexpr double kMaxTimeScale = 8.0;

double time_scale();

std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// Polls `check` every `step` until it holds (true) or scaled(limit) has
// passed (false).
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace novra::test
