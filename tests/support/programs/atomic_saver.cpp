// Stand-in for a process that keeps saving a state file: reads the current
// generation from the target (an agents.json-like document), then saves
// generation+1, +2, ... through write_file_atomic until it is killed. Prints
// "saved <n>" once, after the first save, so the parent knows it is running.
//
//   atomic_saver <target> [--force-aside]
//
// --force-aside makes every rename attempt fail (through the writer's test
// seam, without pauses), so each save sets the old file aside and puts the new
// one in place: the path whose interruption the start-up repair must mend.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/atomic_write.hpp"
#include "support/saver_document.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: atomic_saver <target> [--force-aside]\n");
    return 2;
  }
  std::filesystem::path target = argv[1];
  using novra::atomic_write_testing::FileOp;
  if (argc > 2 && std::strcmp(argv[2], "--force-aside") == 0) {
    novra::atomic_write_testing::set_hooks(
        [](FileOp op, const std::filesystem::path&) {
          if (op == FileOp::Rename) return EBUSY;
          // Widen the moment between setting the old file aside and putting
          // the new one in place, so that kills land there often.
          if (op == FileOp::PlaceRename) ::usleep(1000);
          return 0;
        },
        [](int) {});
  }
  auto current = novra::read_state_file(target);
  long generation = 0;
  if (current && *current) {
    auto parsed = novra::test::parse_saver_document(**current);
    if (!parsed) {
      std::fprintf(stderr, "damaged start file\n");
      return 3;
    }
    generation = *parsed;
  }
  for (bool first = true;; first = false) {
    ++generation;
    auto saved = novra::write_file_atomic(target, novra::test::saver_document(generation));
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
    if (first) {
      std::printf("saved %ld\n", generation);
      std::fflush(stdout);
    }
  }
}
