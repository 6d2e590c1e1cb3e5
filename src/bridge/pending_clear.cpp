#include "bridge/pending_clear.hpp"

#include "bridge/text_util.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {

namespace fs = std::filesystem;

Result<fs::path> pending_clear_path(std::string_view history_key) {
  fs::path history = TRY(ensure_dir(TRY(data_dir()) / "history", "history/"));
  std::string name;
  for (std::size_t i = 0; i < history_key.size();) {
    auto b = static_cast<unsigned char>(history_key[i]);
    if (b >= 0x80) {
      // A character beyond ASCII: letters of other alphabets stay whole.
      std::size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
      if (n == 1 || i + n > history_key.size()) {
        name += '_';
        ++i;
      } else {
        name.append(history_key.substr(i, n));
        i += n;
      }
      continue;
    }
    char c = static_cast<char>(b);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += keep ? c : '_';
    ++i;
  }
  return history / (name + ".clearpending");
}

std::optional<model::PendingClear> load_pending_clear(std::string_view history_key) {
  auto path = pending_clear_path(history_key);
  if (!path) return std::nullopt;
  auto read = read_state_file(*path);
  if (!read || !*read) return std::nullopt;
  auto record = model::deserialize_pending_clear(**read);
  if (!record) return std::nullopt;
  return *record;
}

bool is_old_bridge_batch_refusal(std::string_view error_text) {
  return trim(error_text) == "Мост вернул ошибку (HTTP 400): Недопустимое имя или тип файла";
}

}  // namespace novra::bridge
