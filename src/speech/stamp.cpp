#include "speech/stamp.hpp"

#include <mutex>

#include "shell/helpers.hpp"

namespace novra::speech {

// The clock is read under the lock: read before it, a call that waited for
// the lock could hand out the stem of a millisecond that a later call has
// already moved past, and two calls would share their files. A stem that is
// not after the last one (same millisecond, or the clock went back) gets the
// last one's stem with the next number.
std::string unique_file_stem() {
  static std::mutex mu;
  static std::string last;
  static unsigned repeats = 0;
  std::lock_guard lock(mu);
  std::string stem = timestamp_file_stem();
  if (!last.empty() && stem <= last) return last + "-" + std::to_string(++repeats);
  last = stem;
  repeats = 0;
  return stem;
}

}  // namespace novra::speech
