#include "bridge/pending_clear.hpp"

#include "model/file_stems.hpp"
#include "model/unicode.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {

namespace fs = std::filesystem;

Result<fs::path> pending_clear_path(std::string_view history_key) {
  fs::path history = TRY(ensure_dir(TRY(data_dir()) / "history", "history/"));
  // The same stem as the conversation's history file, so the mark and the
  // history it belongs to can never be named apart.
  std::string name = model::file_stem_for_key(history_key);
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
  return model::trim_unicode(error_text) == "Мост вернул ошибку (HTTP 400): Недопустимое имя или тип файла";
}

}  // namespace novra::bridge
