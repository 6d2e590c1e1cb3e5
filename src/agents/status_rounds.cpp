#include "agents/status_rounds.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agents/local_run.hpp"
#include "agents/registry.hpp"
#include "agents/remote_scripts.hpp"
#include "agents/ssh_hosts.hpp"
#include "agents/ssh_shared.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"

namespace novra::agents {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kStatusLimitSeconds = 15;
// A grouped script goes to the remote shell as one argument; Linux refuses
// a single argument (or environment entry) over 128 KiB.
constexpr size_t kGroupScriptLimit = 96 * 1024;
// The key of the round of this computer's agents; an SSH connection's key
// always holds line breaks (ssh_connection_key), so the two never meet.
constexpr std::string_view kHereKey = "here";

struct Round {
  bool here = false;  // this computer's agents, through /bin/sh
  SshAddress address;
  std::string destination;
  std::string host;
  std::vector<std::string> dirs;  // the asked agent's first
  std::atomic<bool> stop{false};
  // Guarded by Rounds::mu.
  std::set<std::string> open;  // folders whose outcome nobody has taken yet
  bool done = false;
  Clock::time_point finished;
  std::map<std::string, SshStatusOutcome> outcomes;
};
using RoundPtr = std::shared_ptr<Round>;

struct Worker {
  std::thread thread;
  bool done = false;
};

struct Rounds {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, RoundPtr> latest;  // by connection key
  std::set<RoundPtr> running;
  std::list<Worker> workers;  // rounds of the other machines
  bool ended = false;
};

// Never destroyed: a round thread may still finish while the process ends.
Rounds& rounds() {
  static auto* r = new Rounds;
  return *r;
}

std::string key_of(const SshStatusQuery& q) { return ssh_connection_key(q.address, q.destination); }

// Whether asks may still take answers from `r`.
bool takes_asks(const Round& r, Clock::time_point now) {
  return !r.done || now - r.finished < kKeptStatusTime;
}

// Under Rounds::mu: the round of `key` that holds an answer for `cfg` not yet
// given out, which the caller then owns.
RoundPtr claim(Rounds& all, const std::string& key, const std::string& cfg) {
  auto it = all.latest.find(key);
  if (it == all.latest.end()) return nullptr;
  Round& r = *it->second;
  if (!takes_asks(r, Clock::now()) || !r.open.erase(cfg)) return nullptr;
  return it->second;
}

// The folders of a round: `first`, then the other folders of `peers` as long
// as the script stays within its limit.
void add_dirs(Round& r, const std::string& first, const std::vector<std::string>& peers) {
  const ScriptPlace place = r.here ? ScriptPlace::here : ScriptPlace::remote;
  r.dirs.push_back(first);
  const size_t base = remote_status_group_script({}, place).size();
  size_t size = base;
  auto block_size = [base, place](const std::string& cfg) {
    // The block's number takes a few more digits further down.
    return remote_status_group_script({cfg}, place).size() - base + 8;
  };
  size += block_size(first);
  for (const auto& cfg : peers) {
    if (std::find(r.dirs.begin(), r.dirs.end(), cfg) != r.dirs.end()) continue;
    size_t more = block_size(cfg);
    if (size + more > kGroupScriptLimit) break;
    size += more;
    r.dirs.push_back(cfg);
    r.open.insert(cfg);
  }
}

// Under Rounds::mu: a round for `first` and, after it, the other folders of
// `peers` (same connection).
RoundPtr make_round(const SshStatusQuery& first, const std::vector<SshStatusQuery>& peers) {
  auto r = std::make_shared<Round>();
  r->address = first.address;
  r->destination = first.destination;
  r->host = first.host;
  std::vector<std::string> cfgs;
  for (const auto& p : peers) cfgs.push_back(p.cfg);
  add_dirs(*r, first.cfg, cfgs);
  return r;
}

// Under Rounds::mu: a round of this computer's agents, `first` first.
RoundPtr make_here_round(const std::string& first, const std::vector<std::string>& peers) {
  auto r = std::make_shared<Round>();
  r->here = true;
  add_dirs(*r, first, peers);
  return r;
}

SshStatusOutcome failed(std::string text) {
  return {.kind = SshStatusOutcome::Kind::run_failed, .text = std::move(text)};
}

SshStatusOutcome ssh_error(const SshRunOutput& run) {
  return {.kind = SshStatusOutcome::Kind::ssh_error, .text = ssh_first_error_line(run.err)};
}

SshStatusOutcome report(std::string_view output) {
  return {.kind = SshStatusOutcome::Kind::report, .report = parse_status_output(output)};
}

SshStatusOutcome script_error(const SshRunOutput& run) {
  return {.kind = SshStatusOutcome::Kind::ssh_error, .text = local_script_error_line(run)};
}

// A round of this computer's agents: one /bin/sh. A grouped run that failed
// as a whole (cut by its limit: many agents on a busy computer) leaves every
// folder to an ask of its own, as a block that never ended does.
std::map<std::string, SshStatusOutcome> run_here_round(const Round& r) {
  std::map<std::string, SshStatusOutcome> outcomes;
  if (r.dirs.size() == 1) {
    auto run = run_local_script(remote_status_script(r.dirs[0], ScriptPlace::here), kStatusLimitSeconds);
    if (!run) outcomes[r.dirs[0]] = failed(run.error());
    else if (run->exit_code != 0) outcomes[r.dirs[0]] = script_error(*run);
    else outcomes[r.dirs[0]] = report(lossy_utf8(run->out));
    return outcomes;
  }
  auto run = run_local_script(remote_status_group_script(r.dirs, ScriptPlace::here), kStatusLimitSeconds);
  if (!run) return outcomes;
  std::string text = lossy_utf8(run->out);
  auto blocks = status_blocks(text, r.dirs.size());
  for (size_t i = 0; i < r.dirs.size(); ++i) {
    const auto& b = blocks[i];
    if (!b) continue;
    if (b->exit_code != 0) outcomes[r.dirs[i]] = script_error(*run);
    else outcomes[r.dirs[i]] = report(b->text);
  }
  return outcomes;
}

std::map<std::string, SshStatusOutcome> run_round(const Round& r) {
  if (r.here) return run_here_round(r);
  const bool alone = r.dirs.size() == 1;
  std::string script = alone ? remote_status_script(r.dirs[0]) : remote_status_group_script(r.dirs);
  auto plan = ssh_command(r.address, r.destination, script);
  share_ssh_connection(plan, r.address, r.destination);
  auto run = ssh_run_keeping_output(plan, kStatusLimitSeconds, &r.stop);

  std::map<std::string, SshStatusOutcome> outcomes;
  if (!run) {
    for (const auto& d : r.dirs) outcomes[d] = failed(run.error());
    return outcomes;
  }
  const SshRunOutput& o = run->output;
  const std::string timeout = "Превышен таймаут SSH";
  std::string text = lossy_utf8(o.out);
  if (alone) {
    if (!run->ended) outcomes[r.dirs[0]] = failed(timeout);
    else if (o.exit_code != 0) outcomes[r.dirs[0]] = ssh_error(o);
    else outcomes[r.dirs[0]] = report(text);
    return outcomes;
  }
  auto blocks = status_blocks(text, r.dirs.size());
  bool any_ended = std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.has_value(); });
  for (size_t i = 0; i < r.dirs.size(); ++i) {
    const auto& b = blocks[i];
    if (b) {
      if (b->exit_code != 0) outcomes[r.dirs[i]] = ssh_error(o);
      else outcomes[r.dirs[i]] = report(b->text);
    } else if (!run->ended) {
      // Cut by the limit: a machine that answered nothing is unreachable;
      // one that was only slow leaves the rest to asks of their own.
      if (!any_ended) outcomes[r.dirs[i]] = failed(timeout);
    } else {
      outcomes[r.dirs[i]] = ssh_error(o);
    }
  }
  return outcomes;
}

void finish(Rounds& all, const RoundPtr& r, std::map<std::string, SshStatusOutcome> outcomes) {
  std::lock_guard lock(all.mu);
  r->outcomes = std::move(outcomes);
  r->done = true;
  r->finished = Clock::now();
  all.running.erase(r);
  all.cv.notify_all();
}

// The folders of the registry's agents on this computer; empty when it
// cannot be read.
std::vector<std::string> registry_here_folders() {
  std::vector<std::string> out;
  auto list = list_agents();
  if (!list) return out;
  for (const auto& a : *list) {
    const auto& cfg = a.connector.configDir;
    if (a.connector.kind == "local" && cfg && !cfg->empty()) out.push_back(*cfg);
  }
  return out;
}

// The registry's SSH agents by connection; empty when it cannot be read.
std::map<std::string, std::vector<SshStatusQuery>> registry_by_connection() {
  std::map<std::string, std::vector<SshStatusQuery>> out;
  auto list = list_agents();
  if (!list) return out;
  for (const auto& a : *list) {
    if (a.connector.kind != "ssh") continue;
    if (auto q = ssh_status_query(a)) out[key_of(*q)].push_back(std::move(*q));
  }
  return out;
}

void start_worker(Rounds& all, RoundPtr r) {
  std::unique_lock lock(all.mu);
  if (all.ended) {
    // The application is ending: the round never runs, and whoever waits
    // for it asks on its own.
    lock.unlock();
    finish(all, r, {});
    return;
  }
  for (auto it = all.workers.begin(); it != all.workers.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = all.workers.erase(it);
  }
  Worker& w = all.workers.emplace_back();
  w.thread = std::thread([&all, &w, r = std::move(r)] {
    finish(all, r, run_round(*r));
    std::lock_guard lock(all.mu);
    w.done = true;
  });
}

SshStatusOutcome take(Rounds& all, const RoundPtr& r, const std::string& cfg) {
  std::unique_lock lock(all.mu);
  all.cv.wait(lock, [&] { return r->done; });
  auto it = r->outcomes.find(cfg);
  if (it != r->outcomes.end()) return it->second;
  // The round was cut before this folder's block: ask on its own.
  auto own = std::make_shared<Round>();
  own->here = r->here;
  own->address = r->address;
  own->destination = r->destination;
  own->host = r->host;
  own->dirs = {cfg};
  lock.unlock();
  return run_round(*own)[cfg];
}

}  // namespace

Result<SshStatusQuery> ssh_status_query(const Agent& agent) {
  const Connector& c = agent.connector;
  if (!c.configDir) return fail("Для ssh-агента не указан configDir");
  if (!c.host) return fail("Для ssh-коннектора нужен host");
  SshStatusQuery q;
  q.destination = TRY(validate_agent_host(*c.host, c.user));
  TRY_STATUS(validate_ssh_key_path(c.keyPath));
  q.address = SshAddress{.host = c.host, .port = c.port, .user = c.user, .key_path = c.keyPath};
  q.host = *c.host;
  q.cfg = *c.configDir;
  return q;
}

SshStatusOutcome ssh_status_outcome(const SshStatusQuery& query) {
  Rounds& all = rounds();
  const std::string key = key_of(query);
  {
    std::unique_lock lock(all.mu);
    if (auto r = claim(all, key, query.cfg)) {
      lock.unlock();
      return take(all, r, query.cfg);
    }
  }
  // Read outside the lock: agents.json may be large.
  auto registry = registry_by_connection();
  RoundPtr mine;
  std::vector<RoundPtr> others;
  {
    std::unique_lock lock(all.mu);
    if (auto r = claim(all, key, query.cfg)) {
      lock.unlock();
      return take(all, r, query.cfg);
    }
    if (all.ended) {
      mine = make_round(query, {});
    } else {
      mine = make_round(query, registry[key]);
      all.latest[key] = mine;
      all.running.insert(mine);
      auto now = Clock::now();
      for (const auto& [other_key, queries] : registry) {
        if (other_key == key) continue;
        auto it = all.latest.find(other_key);
        if (it != all.latest.end() && takes_asks(*it->second, now) && !it->second->open.empty())
          continue;
        auto r = make_round(queries.front(), queries);
        // Nobody asked for any of them yet.
        r->open.insert(queries.front().cfg);
        all.latest[other_key] = r;
        all.running.insert(r);
        others.push_back(std::move(r));
      }
    }
  }
  for (auto& r : others) start_worker(all, std::move(r));
  finish(all, mine, run_round(*mine));
  return take(all, mine, query.cfg);
}

SshStatusOutcome local_status_outcome(const std::string& cfg) {
  Rounds& all = rounds();
  const std::string key(kHereKey);
  {
    std::unique_lock lock(all.mu);
    if (auto r = claim(all, key, cfg)) {
      lock.unlock();
      return take(all, r, cfg);
    }
  }
  // Read outside the lock: agents.json may be large.
  auto peers = registry_here_folders();
  RoundPtr mine;
  {
    std::unique_lock lock(all.mu);
    if (auto r = claim(all, key, cfg)) {
      lock.unlock();
      return take(all, r, cfg);
    }
    if (all.ended) {
      mine = make_here_round(cfg, {});
    } else {
      mine = make_here_round(cfg, peers);
      all.latest[key] = mine;
      all.running.insert(mine);
    }
  }
  finish(all, mine, run_round(*mine));
  return take(all, mine, cfg);
}

void forget_kept_ssh_statuses() {
  Rounds& all = rounds();
  std::lock_guard lock(all.mu);
  for (auto& [key, r] : all.latest)
    if (!r->here) r->open.clear();
}

void forget_kept_local_statuses() {
  Rounds& all = rounds();
  std::lock_guard lock(all.mu);
  if (auto it = all.latest.find(std::string(kHereKey)); it != all.latest.end()) it->second->open.clear();
}

void stop_ssh_status_rounds() {
  Rounds& all = rounds();
  std::list<Worker> workers;
  {
    std::lock_guard lock(all.mu);
    all.ended = true;
    for (const auto& r : all.running) r->stop = true;
    for (auto& [key, r] : all.latest) r->open.clear();
    // No worker starts once `ended` is set; the moved nodes stay where the
    // threads find them.
    workers.splice(workers.end(), all.workers);
  }
  // The threads take Rounds::mu as they end: joined outside it.
  for (auto& w : workers) w.thread.join();
}

std::vector<std::optional<StatusBlock>> status_blocks(std::string_view output, size_t count) {
  std::vector<std::optional<StatusBlock>> blocks(count);
  for (size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    std::string start = std::string(kStatusBlockStart) + " " + n + "\n";
    size_t at = output.find(start);
    while (at != std::string_view::npos && at != 0 && output[at - 1] != '\n')
      at = output.find(start, at + 1);
    if (at == std::string_view::npos) continue;
    size_t body = at + start.size();
    std::string end = "\n" + std::string(kStatusBlockEnd) + " " + n + " ";
    size_t stop = output.find(end, body);
    if (stop == std::string_view::npos) continue;
    auto code_text = model::first_line(output.substr(stop + end.size()));
    auto code = model::parse_i64(model::trim_unicode(code_text));
    if (!code) continue;
    blocks[i] = StatusBlock{output.substr(body, stop - body), static_cast<int>(*code)};
  }
  return blocks;
}

}  // namespace novra::agents
