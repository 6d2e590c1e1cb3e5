// The raw-body upload of large files: the file's bytes are the request body
// and its name travels percent-encoded in the header "x-file-name".
#pragma once

#include <string>

#include "commands/call.hpp"
#include "result.hpp"

namespace novra::commands {

// The file name of a raw upload, decoded; fails with "Файл пришёл не
// байтами" when the body is JSON and "Нет имени файла" when the header is
// missing, holds anything but visible ASCII and tabs, has a bad escape or
// decodes to bytes that are not UTF-8.
Result<std::string> raw_upload_file_name(const Request& request);

}  // namespace novra::commands
