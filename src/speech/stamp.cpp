#include "speech/stamp.hpp"

#include <mutex>

#include "shell/helpers.hpp"

namespace novra::speech {

std::string unique_file_stem() {
  static std::mutex mu;
  static std::string last;
  static unsigned repeats = 0;
  std::string stem = timestamp_file_stem();
  std::lock_guard lock(mu);
  if (stem == last) return stem + "-" + std::to_string(++repeats);
  last = stem;
  repeats = 0;
  return stem;
}

}  // namespace novra::speech
