#include "commands/dispatcher.hpp"

#include <exception>

namespace novra::commands {

const char* const kNoAnswerText = "Команда завершилась без ответа из-за внутренней ошибки приложения.";
const char* const kClosedText = "Приложение закрывается: команда не выполнена.";

// Owns a call's answer: the first `answer` is delivered, later ones are
// ignored, and a call dropped unanswered is answered with kNoAnswerText.
struct Dispatcher::Pending {
  Dispatcher* dispatcher;
  Call call;
  std::atomic<bool> answered{false};

  Pending(Dispatcher* d, Call c) : dispatcher(d), call(std::move(c)) {}
  ~Pending() {
    answer(Answer{false, kNoAnswerText});
    dispatcher->finished();
  }

  void answer(Answer a) {
    if (answered.exchange(true)) return;
    // The window that asked may be gone by now: nobody is left to tell.
    if (!call.respond || !dispatcher->shell_.window_exists(call.window)) return;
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
    ctx.shell = &dispatcher->shell_;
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
    : shell_(shell),
      table_(nullptr),
      sync_(std::make_unique<WorkerPool>(1, options.idle_timeout)),
      async_(std::make_unique<WorkerPool>(options.max_async_workers, options.idle_timeout)) {}

Dispatcher::Dispatcher(platform::Shell& shell, const std::vector<Command>& table, DispatcherOptions options)
    : Dispatcher(shell, options) {
  table_ = &table;
}

Dispatcher::~Dispatcher() {
  wait_idle();
  sync_.reset();
  async_.reset();
}

const Command* Dispatcher::lookup(std::string_view name) const {
  if (!table_) return find_command(name);
  for (const auto& c : *table_)
    if (c.name == name) return &c;
  return nullptr;
}

bool Dispatcher::handles(std::string_view name) const { return lookup(name) != nullptr; }

void Dispatcher::call(Call call) {
  const Command* command = lookup(call.name);
  if (closed_.load()) {
    if (call.respond && shell_.window_exists(call.window)) call.respond(Answer{false, kClosedText});
    return;
  }
  if (!command) {
    if (call.respond && shell_.window_exists(call.window)) call.respond(Answer{false, not_found_text(call.name)});
    return;
  }
  in_flight_.fetch_add(1);
  auto pending = std::make_shared<Pending>(this, std::move(call));
  auto task = [pending, command]() mutable {
    pending->run(*command);
    pending.reset();
  };
  if (command->mode == Mode::Async)
    async_->post(std::move(task));
  else
    sync_->post(std::move(task));
}

void Dispatcher::finished() {
  // Counted under the lock so a waiter cannot see zero and destroy the
  // dispatcher while this thread still has to notify.
  std::lock_guard lock(idle_mutex_);
  if (in_flight_.fetch_sub(1) == 1) idle_.notify_all();
}

bool Dispatcher::close(std::chrono::milliseconds grace) {
  closed_ = true;
  std::unique_lock lock(idle_mutex_);
  return idle_.wait_for(lock, grace, [&] { return in_flight_.load() == 0; });
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(idle_mutex_);
  idle_.wait(lock, [&] { return in_flight_.load() == 0; });
}

}  // namespace novra::commands
