// Time of one PIN hash: it runs inside the unlock and phone-login commands,
// on the caller's thread, so it must stay well under a tenth of a second.
#include <benchmark/benchmark.h>

#include "shell/pin_hash.hpp"

namespace {

void BM_HashPin(benchmark::State& state) {
  const std::string salt = novra::random_token_hex(16);
  for (auto _ : state) benchmark::DoNotOptimize(novra::hash_pin(salt, "1234"));
  state.SetLabel("goal: under 100 ms per call");
}
BENCHMARK(BM_HashPin)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two callers at once (two cores): a phone login and an unlock together.
BENCHMARK(BM_HashPin)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(2);

void BM_RandomTokenHex16(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(novra::random_token_hex(16));
}
BENCHMARK(BM_RandomTokenHex16);

}  // namespace

BENCHMARK_MAIN();
