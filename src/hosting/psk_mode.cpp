/*
 * Probes the tunnel client's "-h" text once per process to learn how it accepts the pre-shared
 * key. The mutex is held for the whole probe, so concurrent callers wait for one run and then
 * share its answer. Only a completed run fills the cache; a failed or timed-out run returns an
 * error, and the next call probes again.
 */
#include "hosting/psk_mode.hpp"

#include <mutex>
#include <optional>

#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "shell/process.hpp"

namespace novra::hosting {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PskCache {
  std::mutex mu;
  std::optional<PskMode> mode;
};
PskCache& psk_cache() {
  static PskCache c;
  return c;
}

}  // namespace

Result<PskMode> probe_psk_mode(const fs::path& program) {
  auto& cache = psk_cache();
  std::lock_guard lock(cache.mu);
  if (cache.mode) return *cache.mode;
  process::Invocation plan;
  plan.program = path_text(program);
  plan.args = {"-h"};
  // Output is capped at 1 MiB; a run failure with an empty message is reported below as overlong
  // output.
  plan.output_limit = 1u << 20;
  auto ran = process::run(plan, 5s);
  if (!ran) {
    if (ran.error().kind == process::Failure::Kind::timeout)
      return fail("viriruv-client не ответил на -h за 5 с — издатель не запущен");
    return fail("viriruv-client не ответил на -h: " +
                (ran.error().message.empty() ? std::string("слишком длинный вывод") : ran.error().message));
  }
  std::string text = lossy_utf8(ran->out + ran->err);
  // "-psk-file" is checked first, so a client that lists both flags gets File.
  if (text.find("-psk-file") != std::string::npos) {
    cache.mode = PskMode::File;
  } else if (text.find("-psk-stdin") != std::string::npos) {
    cache.mode = PskMode::Stdin;
  } else {
    app_log("host",
            "viriruv-client не умеет принимать общий ключ мимо argv — ключ виден в списке процессов; нужен клиент с "
            "-psk-file");
    cache.mode = PskMode::Argv;
  }
  return *cache.mode;
}

#ifdef NOVRA_TEST_HOOKS
namespace testing {
void forget_psk_mode() {
  std::lock_guard lock(psk_cache().mu);
  psk_cache().mode.reset();
}
}  // namespace testing
#endif

}  // namespace novra::hosting
