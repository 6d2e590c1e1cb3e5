/*
 * Places a received file straight into a folder on this computer when an agent's host hints name
 * this machine. install_direct_placement registers host_hints_match_this_computer and
 * files_place_locally with turns. Every placement first runs check_placement, which reduces the
 * name through placement_name, requires a known extension and a non-zero size within the limit,
 * and resolves the folder as absolute or home-relative. write_placed then creates the folder,
 * writes the bytes, and returns the path in the form shown to the user.
 */
#include "files/direct_placement.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include "files/base64.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "shell/host_names.hpp"
#include "shell/whole_file.hpp"
#include "turns/http_connector.hpp"
#include "turns/reply_files.hpp"

namespace novra::files {
namespace {

namespace fs = std::filesystem;

// Only these ASCII characters are kept; every other character becomes "_".
bool name_char_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '(' || c == ')' ||
         c == '-' || c == '.' || c == '[' || c == ']' || c == '_';
}

// Names that are empty, start with a dot, or lack a known file extension are refused.
bool acceptable(const std::string& stored) {
  return !stored.empty() && stored.front() != '.' && turns::has_known_file_extension(stored);
}

// Example: "Downloads/" gives "Downloads", so the shown path has exactly one slash before the
// name.
std::string trim_trailing_slashes(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// The checks every placement makes before it touches the disk; the stored
// name and the target folder.
struct Target {
  std::string name;
  fs::path folder;
  // The path text reported back and logged, with "~/" in place of the home folder for relative
  // folders.
  std::string delivered;
};

// The checks run in order: the name, then a zero size, then the limit, and only then the folder.
// Example: "Downloads/" with "a.pdf" gives the folder home/Downloads and the delivered text
// "~/Downloads/a.pdf".
Result<Target> check_placement(std::string_view folder, std::string_view name, std::uint64_t size) {
  Target t;
  t.name = placement_name(name);
  if (!acceptable(t.name)) return fail("Недопустимое имя или тип файла");
  if (size == 0) return fail("Пустой файл");
  if (size > kLocalPlacementLimit) return fail("Файл больше 25 МБ");
  fs::path dir(folder);
  std::string shown = trim_trailing_slashes(folder);
  if (dir.is_absolute()) {
    t.folder = dir;
    t.delivered = shown + "/" + t.name;
  } else {
    // A missing home folder fails the placement with home_dir's error.
    t.folder = TRY(home_dir()) / dir;
    t.delivered = "~/" + shown + "/" + t.name;
  }
  return t;
}

Result<std::string> write_placed(const Target& t, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(t.folder, ec);
  if (ec) return fail("Не удалось создать каталог " + path_text(t.folder) + ": " + os_error_text(ec.value()));
  fs::path file = t.folder / t.name;
  {
    // std::ios::trunc replaces any existing file of the same name in that folder.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // When errno is zero, EIO stands in so that the text always names an error.
    if (!out) return fail("Не удалось записать файл: " + os_error_text(errno ? errno : EIO));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    // The check after flush catches a failed write, not just a failed open.
    if (!out) return fail("Не удалось записать файл: " + os_error_text(errno ? errno : EIO));
  }
  app_log("files", "файл уложен локально: " + t.delivered + " (" + std::to_string(bytes.size()) + " байт)");
  return t.delivered;
}

}  // namespace

// Without hints the answer is false. Names and hints are compared fully lower-cased and must match
// exactly; empty hints are skipped.
bool host_hints_match_this_computer(const turns::DirectLocal& settings) {
  if (settings.hostHints.empty()) return false;
  std::vector<std::string> names = this_computer_names();
  for (std::string& n : names) n = model::to_lower_full(n);
  for (const std::string& hint : settings.hostHints) {
    std::string lower = model::to_lower_full(hint);
    if (!lower.empty() && std::find(names.begin(), names.end(), lower) != names.end()) return true;
  }
  return false;
}

// Only the part after the last "/" or "\" is kept. Each multi-byte character becomes a single "_",
// and at most 200 input characters are read. Example: "../x/мой файл.pdf" gives "________.pdf",
// eight underscores for the eight characters before ".pdf".
std::string placement_name(std::string_view received) {
  auto cut = received.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? received : received.substr(cut + 1);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < base.size() && chars < 200; ++chars) {
    auto c = static_cast<unsigned char>(base[i]);
    if (name_char_kept(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back('_');
      // char_at's length skips the whole UTF-8 sequence, so one character yields exactly one "_".
      i += model::char_at(base, i).length;
    }
  }
  return out;
}

// A decoding failure returns decode_base64_payload's text, and nothing is placed.
Result<std::string> decode_data_url_base64(std::string_view folder, std::string_view name, std::string_view text) {
  std::string bytes = TRY(decode_base64_payload(text));
  return files_place_locally(folder, name, bytes);
}

Result<std::string> files_place_locally(std::string_view folder, std::string_view name, std::string_view bytes) {
  Target t = TRY(check_placement(folder, name, bytes.size()));
  return write_placed(t, bytes);
}

// size is the length that was checked; the file is read up to that length and must yield exactly
// that many bytes.
Result<std::string> files_place_locally_from(std::string_view folder, std::string_view name,
                                             const fs::path& source, std::uint64_t size) {
  Target t = TRY(check_placement(folder, name, size));
  // The file must still hold exactly the bytes that were checked.
  auto bytes = read_file_bytes(source, size);
  if (!bytes || bytes->size() != size)
    return fail("Не удалось прочитать файл: " + os_error_text(!bytes && bytes.error() != EFBIG ? bytes.error() : EIO));
  return write_placed(t, *bytes);
}

// The registered placement callback converts its string arguments and calls files_place_locally.
void install_direct_placement() {
  turns::set_direct_placement(
      {host_hints_match_this_computer,
       [](const std::string& folder, const std::string& name, std::string_view bytes) {
         return files_place_locally(folder, name, bytes);
       }});
}

}  // namespace novra::files
