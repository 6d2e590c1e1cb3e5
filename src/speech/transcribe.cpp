/*
 * Turns a Base64 recording into text on this computer. transcribe decodes it, writes it under
 * files/ and converts it with ffmpeg to 16 kHz mono WAV. It then runs the bundled whisper
 * recogniser through whisper_run and reads the transcript that run leaves. The larger model in
 * stt/ replaces the bundled small model only when whisper_pick_model finds it complete.
 * WorkingFiles ties the lifetime of every working file to the call.
 */
#include "speech/transcribe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files/base64.hpp"
#include "files/store.hpp"
#include "model/unicode.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/resource_folder.hpp"
#include "shell/whole_file.hpp"
#include "speech/programs.hpp"
#include "speech/run.hpp"
#include "speech/stamp.hpp"

namespace novra::speech {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotRecognised = "Не удалось распознать аудио";

// Any error while checking counts as missing.
bool exists_any_kind(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Removes the call's working files however the call ends; a file that is
// missing or cannot be removed is passed over.
class WorkingFiles {
 public:
  explicit WorkingFiles(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  // Removal runs in the destructor, so every return after construction deletes the files, whether
  // it succeeds or fails; removal errors are dropped.
  ~WorkingFiles() {
    for (const auto& path : paths_) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  // Copying is disabled, so no second object can remove the same files.
  WorkingFiles(const WorkingFiles&) = delete;
  WorkingFiles& operator=(const WorkingFiles&) = delete;

 private:
  std::vector<fs::path> paths_;
};

// The recording is the user's voice: readable by the user only.
Status write_recording(const fs::path& path, std::string_view bytes) {
  // The 0600 mode applies only when the file is created; O_TRUNC clears any earlier content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop resumes after what was written and retries
    // on EINTR.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which could overwrite it.
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close is reported as an error as well.
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

std::string_view recording_extension(std::string_view mime) {
  if (mime == "audio/webm") return "webm";
  if (mime == "audio/ogg" || mime == "audio/oga") return "ogg";
  if (mime == "audio/wav" || mime == "audio/x-wav") return "wav";
  if (mime == "audio/mp4" || mime == "audio/m4a" || mime == "audio/x-m4a") return "m4a";
  if (mime == "audio/mpeg") return "mp3";
  // Any other type, including one with parameters, gets "bin".
  return "bin";
}

Result<fs::path> stt_dir() {
  fs::path data = TRY(data_dir());
  return ensure_dir(data / "stt", "stt/");
}

std::optional<fs::path> whisper_pick_model(const fs::path& stt) {
  fs::path model = stt / kLargeModel;
  std::error_code ec;
  auto status = fs::status(model, ec);
  // An error, a missing file or any entry that is not a regular file means there is no large
  // model.
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(model, ec);
  // The exact size rules out a partly copied model: a file one byte short leaves the small model
  // in use.
  if (ec || size != kLargeModelBytes) return std::nullopt;
  return model;
}

std::vector<std::string> whisper_arguments(const fs::path& model, const std::optional<fs::path>& vad_model,
                                           const fs::path& output_base, const std::optional<std::string>& prompt,
                                           const fs::path& audio) {
  // With no VAD model and no prompt the list is: -m model -l ru -nt -otxt -ng -of base audio.
  std::vector<std::string> args = {"-m", model.string(), "-l", "ru", "-nt", "-otxt", "-ng"};
  if (vad_model) {
    // Skips silence: at least 1 s of it, 300 ms of margin around speech.
    args.insert(args.end(), {"--vad", "-vm", vad_model->string(), "-vsd", "1000", "-vp", "300", "-vt", "0.4"});
  }
  // The output base has no extension; transcribe reads the transcript from this base plus ".txt".
  args.insert(args.end(), {"-of", output_base.string()});
  if (prompt) args.insert(args.end(), {"--prompt", *prompt});
  args.push_back(audio.string());
  return args;
}

Result<int> whisper_run(const fs::path& program, const fs::path& model, const fs::path& vad_model,
                        const fs::path& output_base, const std::optional<std::string>& prompt,
                        const fs::path& audio) {
  std::optional<fs::path> vad;
  // A missing VAD file only drops the silence options; the run still goes ahead.
  if (exists_any_kind(vad_model)) vad = vad_model;
  auto ran = run_to_end(quiet(program.string(), whisper_arguments(model, vad, output_base, prompt, audio)));
  if (!ran) return fail("Не удалось запустить встроенный whisper: " + ran.error().text);
  // A run ended by a signal still yields a code here, which is 128 plus the signal.
  return ran->exit_code;
}

Result<std::string> transcribe(std::string_view audio_base64, std::string_view mime,
                               const std::optional<std::string>& prompt) {
  std::string bytes = TRY(files::decode_base64_payload(audio_base64));
  fs::path files = TRY(files::files_dir());

  const std::string stem = "rec-" + unique_file_stem();
  const fs::path recording = files / (stem + "." + std::string(recording_extension(mime)));
  // Its own name: a recording that is a WAV already must not be both the
  // converter's input and its output.
  const fs::path converted = files / (stem + "-16k.wav");
  const fs::path output_base = files / ("tx-" + stem);
  const fs::path transcript = files / ("tx-" + stem + ".txt");
  // Set up before anything is written, so the recording is removed even if writing it fails
  // halfway. Only the .txt made from output_base is listed, not the base itself.
  WorkingFiles cleanup({recording, converted, transcript});

  if (auto written = write_recording(recording, bytes); !written)
    return fail("Запись временного аудио: " + written.error());

  auto resources = resource_folder();
  if (!resources) return fail("Не удалось определить каталог ресурсов: " + resources.error());
  const fs::path whisper = whisper_dir(*resources);
  const fs::path program = whisper / kWhisperProgram;
  const fs::path small_model = whisper / kSmallModel;
  // These checks come after the recording is written; cleanup removes it on this return too.
  if (!exists_any_kind(program) || !exists_any_kind(small_model))
    return fail("Встроенный движок распознавания не найден в " + path_text(whisper));

  fs::path model = small_model;
  // A failure to find or create stt/ is ignored, and the small model stays in use.
  if (auto stt = stt_dir()) {
    if (auto large = whisper_pick_model(*stt)) model = *large;
  }
  const fs::path vad_model = whisper / kVadModel;

  std::error_code ec;
  auto size = fs::file_size(recording, ec);
  // The size is checked on the written file. Fewer than kMinRecordingBytes bytes, or a size that
  // cannot be read, ends the call with "no audio".
  if (ec || size < kMinRecordingBytes) return fail("no audio");

  std::string ffmpeg;
  // The ffmpeg in the whisper folder is preferred over one that find_executable would locate.
  if (fs::path bundled = whisper / kBundledFfmpeg; exists_any_kind(bundled)) {
    ffmpeg = bundled.string();
  } else if (auto installed = find_executable("ffmpeg")) {
    ffmpeg = *installed;
  } else {
    return fail("Не удалось сконвертировать аудио (afconvert не справился, ffmpeg отсутствует)");
  }
  // -y overwrites an existing output file, and -ar 16000 -ac 1 gives 16 kHz mono.
  auto converted_run = run_to_end(
      quiet(ffmpeg, {"-y", "-i", recording.string(), "-ar", "16000", "-ac", "1", converted.string()}));
  if (!converted_run || converted_run->exit_code != 0) return fail(kNotRecognised);

  std::optional<std::string> initial_prompt;
  // A prompt of white space only is dropped instead of being passed on.
  if (prompt && !model::trim_unicode(*prompt).empty()) initial_prompt = *prompt;
  // A start failure returns through TRY with its own message. A nonzero exit, like a failed
  // conversion, gets the generic not-recognised text.
  int code = TRY(whisper_run(program, model, vad_model, output_base, initial_prompt, converted));
  if (code != 0) return fail(kNotRecognised);

  auto text = read_whole_file(transcript);
  if (!text) return fail("Не удалось прочитать результат: " + text.error());
  // The text is returned only when it is valid UTF-8, and then trimmed; an empty transcript is
  // still a success.
  if (!is_valid_utf8(*text)) return fail("Не удалось прочитать результат: текст не в кодировке UTF-8");
  return std::string(model::trim_unicode(*text));
}

}  // namespace novra::speech
