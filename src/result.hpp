// Errors as values. Every fallible operation returns Result<T>: the value, or
// one complete Russian sentence that can be shown to the user as it is.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace novra {

template <typename T>
using Result = std::expected<T, std::string>;

// Success of an operation that has no value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace novra

// TRY(expr): evaluates to the value of a Result, or returns its error from the
// enclosing function (whose return type must be constructible from
// std::unexpected<std::string>).
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& try_result_ = (expr);                                    \
    if (!try_result_.has_value())                                   \
      return ::std::unexpected<std::string>(std::move(try_result_).error()); \
    std::move(try_result_).value();                                 \
  })

// TRY_STATUS(expr): as TRY for a Status (no value).
#define TRY_STATUS(expr)                                            \
  do {                                                              \
    auto&& try_result_ = (expr);                                    \
    if (!try_result_.has_value())                                   \
      return ::std::unexpected<std::string>(std::move(try_result_).error()); \
  } while (0)
