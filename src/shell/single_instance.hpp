// One running application per user profile. The first launch holds a lock
// file and listens on a Unix socket, both in a folder only the user can
// enter; a later launch finds the lock taken, asks the running one to bring
// its main window forward, and ends. Taken before the data folder is
// touched, so a second launch repairs nothing and writes nothing.
//
// An instance that ends removes its lock file, its socket and the folder. A
// killed one leaves its files behind but not its lock (the kernel drops the
// lock with the process), so the next launch starts normally. Only
// processes of the same user are listened to.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "result.hpp"

namespace novra {

class SingleInstance {
 public:
  // Tries to become the running instance.
  // - Value with a guard: this is the first launch; keep the guard alive.
  // - Value null: another instance runs and was asked to show "main"; end
  //   the process with code 0.
  // - Error: the guard's folder cannot be set up; start unguarded.
  static Result<std::unique_ptr<SingleInstance>> acquire();

  // The folder of the lock file and the socket for the current user and
  // profile folder.
  static std::filesystem::path folder();

  // Sets what a later launch triggers; it runs on the guard's own thread.
  // A request that came before a handler was set is delivered to it now.
  void on_show_main(std::function<void()> show_main);

  // Stops listening and releases the lock.
  ~SingleInstance();

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  struct State;
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace novra
