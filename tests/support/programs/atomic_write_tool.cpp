// Stand-in for another user's process saving one file: writes the content
// given on the command line to the target through write_file_atomic and
// prints "ok" or the error text. Exit code 0 on success, 1 on failure.
//
//   atomic_write_tool <target> <content>
#include <cstdio>

#include "shell/atomic_write.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: atomic_write_tool <target> <content>\n");
    return 2;
  }
  auto saved = novra::write_file_atomic(argv[1], argv[2]);
  std::printf("%s", saved ? "ok" : saved.error().c_str());
  return saved ? 0 : 1;
}
