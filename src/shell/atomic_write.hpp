// The crash-safe whole-file writer for state files (agents.json, histories,
// session.json, ...), the lock that readers of those files hold, and the
// start-up repair of what an interrupted write left behind.
//
// What callers can rely on after write_file_atomic returns success:
// - The target holds exactly the new bytes, mode 0600, and they have been
//   flushed to the disk together with the folder entry (fsync of the file
//   before the rename, of the folder after it).
// - On the ordinary path (temporary file "<name>.tmp-<pid>-<n>" beside the
//   target, then rename over it) a crash at any moment leaves the target
//   whole: either the old content or the new one, never a mix.
// - Only when the rename keeps failing (another program holds the file) does
//   the writer fall back: it sets the old file aside as
//   "<name>.zamena-<pid>-<n>" and puts the new one in place, and as a last
//   resort writes in place. These steps run under state_files_lock held
//   exclusively, so readers of this process holding it shared never see the
//   target missing or half-written. A crash inside the set-aside window is
//   repaired by recover_interrupted_writes at the next start.
// What callers can rely on when it fails:
// - The error is one Russian text for the user (save_failure_message).
// - A lack of space, quota or an I/O error while writing the temporary file
//   never touches the target: the old file stays as it was.
// - When the new bytes could not be put in place and the target may be gone
//   or damaged, the temporary file is kept, made read-only, and the text
//   names it ("Новые данные лежат рядом, в файле ... — не удаляйте его, ...").
// The writer does not serialise writers of the same file: callers that may
// save one file from several threads hold their own lock around the save.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra {

// Writes `bytes` as the whole new content of `target` (see above).
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Opens `target` for writing (created with mode 0600 when missing, truncated
// when present), writes all bytes, flushes them to the disk and closes it.
// Not crash-safe: for the writer's fallbacks and for files that are allowed to
// be rewritten in place. The error is the system's text "... (os error N)".
Status write_file_in_place(const std::filesystem::path& target, std::string_view bytes);

// The user-facing text for a save of `target` that failed with `errno_value`:
// names the kind of data (settings, agent list, sign-in, conversation, data),
// the path and the cause, with advice when access was denied.
std::string save_failure_message(const std::filesystem::path& target, int errno_value);

// Narrows a file's access rights to the current user (mode 0600). Never fails
// visibly: errors are ignored.
void restrict_file_acl(const std::filesystem::path& path);

// Start-up repair: in `folder` and up to three levels below it (depth counts
// from 0), every "<name>.zamena-<pid>-<n>" file that the writer set aside is
// renamed back to <name> when <name> is missing (logged under "state") and
// deleted when <name> exists. Only regular files with exactly that name
// pattern are touched; symbolic links are never followed, and leftover
// ".tmp-" files are left alone. Call once, before any state file is read.
void recover_interrupted_writes(const std::filesystem::path& folder, int depth = 0);

// Start-up clean-up: in `folder` and up to three levels below it, every
// regular file named "<name>.tmp-<pid>-<n>" whose writing process is gone
// (no process has that pid) is deleted: a write that was interrupted (the
// process killed or crashed) never comes back to rename it, and each left a
// whole copy of its file behind. Never deleted: the temporaries of live
// writers (this process, another running instance, anything in the same
// home), read-only ones (copies a failed save kept and named), links, and
// anything in the store folder "files" directly inside `folder`, whose names
// are the user's.
void remove_abandoned_temporaries(const std::filesystem::path& folder, int depth = 0);

// The start-up step: recover_interrupted_writes over the data folder from
// data_dir, then remove_abandoned_temporaries; does nothing when the folder
// cannot be resolved.
void recover_data_folder();

// The process-wide reader-writer lock over state files. Whole-file readers of
// state files hold it shared for one read; the writer takes it exclusively
// only for its non-atomic fallbacks. Created on first use.
std::shared_mutex& state_files_lock();

// Reads a whole state file (see shell/whole_file.hpp) while holding
// state_files_lock shared. nullopt when the file does not exist; otherwise
// the bytes or the system's error text "... (os error N)". A symbolic link
// in the file's place is not followed (its error is ELOOP's), just as the
// writer never writes through one. `spare`: room for that many more bytes
// after the content, for a caller that adds to it.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path, std::size_t spare = 0);

}  // namespace novra

#ifdef NOVRA_TEST_HOOKS
#include <functional>

// Test-only seam: lets tests make any file operation of the writer fail with
// a chosen errno, and observe or skip the pauses between rename attempts.
namespace novra::atomic_write_testing {

enum class FileOp {
  TempOpen,      // creating the temporary file
  TempWrite,     // writing its bytes
  TempSync,      // flushing it to the disk
  Rename,        // one attempt of renaming the temporary file over the target
  AsideRename,   // moving the old target aside
  PlaceRename,   // moving the temporary file to the target after that
  RestoreRename, // moving the set-aside file back
  InPlaceOpen,   // opening the target for the in-place write
  InPlaceWrite,
  InPlaceSync,
  DirSync,       // flushing the folder after a rename
};

// Called before each operation with the path it works on; a non-zero result
// makes the operation fail with that errno without running it.
using FaultHook = std::function<int(FileOp op, const std::filesystem::path& path)>;
// Called instead of sleeping between rename attempts.
using PauseHook = std::function<void(int milliseconds)>;

// Installs hooks for the whole process until they are reset; not to be
// changed while writes run. An empty function removes a hook.
void set_hooks(FaultHook fault, PauseHook pause);

// Installs hooks for one scope.
struct ScopedHooks {
  ScopedHooks(FaultHook fault, PauseHook pause = {}) { set_hooks(std::move(fault), std::move(pause)); }
  ~ScopedHooks() { set_hooks({}, {}); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
};

}  // namespace novra::atomic_write_testing
#endif
