// The office's allowed requests: the only methods, paths and query strings
// that the window may send to the bridge that holds the office.
//
// What a caller can rely on:
// - a request is judged before anything is sent, from its text alone;
// - the path is read segment by segment after "/api/": every word is
//   compared whole and exactly, every id segment is checked byte by byte,
//   and no text search over the whole path decides anything (so "..",
//   "%2F" or a word hidden inside an id never passes as a path);
// - a query string passes only on the few list requests that take one,
//   with known keys, each once, and values of a fixed small alphabet in
//   which only percent escapes (never "%00") stand for other bytes.
#pragma once

#include <string_view>

#include "result.hpp"

namespace novra::office {

// The refusals, in the order the checks run.
inline constexpr const char* kBadPathText = "Офис: недопустимая длина или кодировка пути";
inline constexpr const char* kOutsideApiText = "Офис: путь вне белого списка";
inline constexpr const char* kNotListedText = "Офис: такого запроса нет в белом списке";
inline constexpr const char* kQueryNotAllowedText = "Офис: строка запроса разрешена только у GET-списков";
inline constexpr const char* kBadQueryText = "Офис: неверная строка запроса";

// An id segment: 1 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
bool office_path_allowed_char(std::string_view segment);

// Whether `method` and `path` (query included) form an allowed request;
// the refusal's text otherwise.
Status office_request_allowed(std::string_view method, std::string_view path);

}  // namespace novra::office
