// A stand-in `ssh` put first on PATH for tests of how answers are read: it
// answers `ssh -G` with `config()` (nothing by default), records every other
// argument list
// (one argument per line, then "--end--") and prints a scripted answer.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace novra::agents::test {

class FakeSsh {
 public:
  explicit FakeSsh(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "bin");
    auto script = dir_ / "bin" / "ssh";
    novra::test::write_file(script,
                            "#!/bin/sh\n"
                            "d='" + dir_.string() + "'\n"
                            "for a; do if [ \"$a\" = \"-G\" ]; then cat \"$d/config\" 2>/dev/null; exit 0; fi; done\n"
                            "for a; do printf '%s\\n' \"$a\"; done >> \"$d/args\"\n"
                            "echo --end-- >> \"$d/args\"\n"
                            "[ -f \"$d/sleep\" ] && sleep \"$(cat \"$d/sleep\")\"\n"
                            "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
                            "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
                            "exit \"$(cat \"$d/code\" 2>/dev/null || echo 0)\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    std::string value = (dir_ / "bin").string() + ":" + old_path_;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~FakeSsh() { ::setenv("PATH", old_path_.c_str(), 1); }

  // The next answers: standard output, standard error, exit code.
  void answer(const std::string& out, const std::string& err = "", int code = 0) {
    novra::test::write_file(dir_ / "out", out);
    novra::test::write_file(dir_ / "err", err);
    novra::test::write_file(dir_ / "code", std::to_string(code));
  }
  // What `ssh -G` prints (the resolved configuration).
  void config(const std::string& text) { novra::test::write_file(dir_ / "config", text); }
  // Every recorded call, arguments one per line, each call ended by --end--.
  std::string calls() const { return novra::test::read_file(dir_ / "args"); }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace novra::agents::test
