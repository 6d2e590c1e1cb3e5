// Files for an agent server that runs on this very computer: instead of an
// upload over HTTP the file is written straight into the agent's upload
// folder, under a safe name and within strict limits, and the server is only
// told its name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::files {

// The largest file placed directly (inclusive).
inline constexpr std::uint64_t kLocalPlacementLimit = 26'214'400;

// Whether one of the connector's host hints (lower-cased, not trimmed)
// names this computer. Empty hints answer no without looking the names up.
bool host_hints_match_this_computer(const turns::DirectLocal& settings);

// The name a file is stored under: the part after the last "/" or "\", every
// character other than ASCII letters, digits and "()-.[]_" turned into one
// "_", cut to 200 characters.
std::string placement_name(std::string_view received);

// Decodes standard padded Base64 (a data-URL prefix up to "base64," is
// dropped) and places the bytes. Errors: "Не удалось декодировать base64: {}",
// then those of files_place_locally.
Result<std::string> decode_data_url_base64(std::string_view folder, std::string_view name, std::string_view text);

// Writes the bytes into the upload folder (relative folders lie in the home
// folder) and answers the path the agent's side uses: "{folder}/{name}", or
// "~/{folder}/{name}" for a relative folder. Checked in this order, before
// anything is created: "Недопустимое имя или тип файла", "Пустой файл",
// "Файл больше 25 МБ"; then "Не удалось создать каталог {}: {}",
// "Не удалось записать файл: {}".
Result<std::string> files_place_locally(std::string_view folder, std::string_view name, std::string_view bytes);

// The same for a file on disk of a known size, read only when every check
// has passed (so a file over the limit is refused without reading it).
Result<std::string> files_place_locally_from(std::string_view folder, std::string_view name,
                                             const std::filesystem::path& source, std::uint64_t size);

// Hands the placement to the turn runner's file sending to "http" agents.
void install_direct_placement();

}  // namespace novra::files
