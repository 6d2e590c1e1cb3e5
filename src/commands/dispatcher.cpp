#include "commands/dispatcher.hpp"

#include <exception>

namespace novra::commands {

const char* const kNoAnswerText = "Команда завершилась без ответа из-за внутренней ошибки приложения.";
const char* const kClosedText = "Приложение закрывается: команда не выполнена.";

struct Dispatcher::State {
  platform::Shell& shell;
  const std::vector<Command>* table = nullptr;  // null: the application's table
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> closed{false};
  // The dispatcher is gone while bodies still run: their answers are dropped.
  std::atomic<bool> abandoned{false};
  std::mutex idle_mutex;
  std::condition_variable idle;
  std::unique_ptr<WorkerPool> sync;
  std::unique_ptr<WorkerPool> async;

  State(platform::Shell& s, const DispatcherOptions& options)
      : shell(s),
        sync(std::make_unique<WorkerPool>(1, options.idle_timeout)),
        async(std::make_unique<WorkerPool>(options.max_async_workers, options.idle_timeout)) {}

  const Command* lookup(std::string_view name) const {
    if (!table) return find_command(name);
    for (const auto& c : *table)
      if (c.name == name) return &c;
    return nullptr;
  }

  void finished() {
    // Counted under the lock so a waiter cannot see zero and go away while
    // this thread still has to notify.
    std::lock_guard lock(idle_mutex);
    if (in_flight.fetch_sub(1) == 1) idle.notify_all();
  }

  bool wait_idle_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(idle_mutex);
    return idle.wait_for(lock, limit, [&] { return in_flight.load() == 0; });
  }
};

// Owns a call's answer: the first `answer` is delivered, later ones are
// ignored, and a call dropped unanswered is answered with kNoAnswerText.
struct Dispatcher::Pending {
  std::shared_ptr<State> state;
  Call call;
  std::atomic<bool> answered{false};

  Pending(std::shared_ptr<State> s, Call c) : state(std::move(s)), call(std::move(c)) {}
  ~Pending() {
    answer(Answer{false, kNoAnswerText});
    state->finished();
  }

  void answer(Answer a) {
    if (answered.exchange(true)) return;
    // After the dispatcher went away the shell may be gone too; and the
    // window that asked may have closed: either way nobody is left to tell.
    if (state->abandoned.load() || !call.respond || !state->shell.window_exists(call.window)) return;
    try {
      call.respond(std::move(a));
    } catch (...) {
      // A transport that fails to deliver must not take the worker down.
    }
  }

  void run(const Command& command) {
    CallContext ctx;
    ctx.command = command.name;
    ctx.args = call.bytes ? nullptr : &call.args;
    ctx.bytes = call.bytes ? &*call.bytes : nullptr;
    ctx.headers = &call.headers;
    ctx.shell = &state->shell;
    ctx.window = call.window;
    Reply reply = fail(kNoAnswerText);
    try {
      reply = command.invoke(ctx);
    } catch (const std::exception& e) {
      reply = fail(std::string(kNoAnswerText) + " (" + e.what() + ")");
    } catch (...) {
      reply = fail(kNoAnswerText);
    }
    if (reply)
      answer(Answer{true, std::move(reply->text)});
    else
      answer(Answer{false, std::move(reply).error()});
  }
};

Dispatcher::Dispatcher(platform::Shell& shell, DispatcherOptions options)
    : state_(std::make_shared<State>(shell, options)), exit_grace_(options.exit_grace) {}

Dispatcher::Dispatcher(platform::Shell& shell, const std::vector<Command>& table, DispatcherOptions options)
    : Dispatcher(shell, options) {
  state_->table = &table;
}

Dispatcher::~Dispatcher() {
  if (close(exit_grace_)) {
    state_->sync.reset();
    state_->async.reset();
    return;
  }
  // Bodies are still blocked. Their pools cannot be torn down from here
  // (their threads are busy) nor from those threads: keep the state for the
  // rest of the process and let them end on their own.
  state_->abandoned = true;
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::shared_ptr<State>>();  // reachable for the whole process
  std::lock_guard lock(kept_mutex);
  kept->push_back(state_);
}

bool Dispatcher::handles(std::string_view name) const { return state_->lookup(name) != nullptr; }

std::size_t Dispatcher::in_flight() const { return state_->in_flight.load(); }

void Dispatcher::call(Call call) {
  State& st = *state_;
  const Command* command = st.lookup(call.name);
  if (st.closed.load()) {
    if (call.respond && st.shell.window_exists(call.window)) call.respond(Answer{false, kClosedText});
    return;
  }
  if (!command) {
    if (call.respond && st.shell.window_exists(call.window)) call.respond(Answer{false, not_found_text(call.name)});
    return;
  }
  st.in_flight.fetch_add(1);
  auto pending = std::make_shared<Pending>(state_, std::move(call));
  auto task = [pending, command]() mutable {
    pending->run(*command);
    pending.reset();
  };
  if (command->mode == Mode::Async)
    st.async->post(std::move(task));
  else
    st.sync->post(std::move(task));
}

bool Dispatcher::close(std::chrono::milliseconds grace) {
  state_->closed = true;
  return state_->wait_idle_for(grace);
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(state_->idle_mutex);
  state_->idle.wait(lock, [&] { return state_->in_flight.load() == 0; });
}

}  // namespace novra::commands
