#pragma once
// Failures as values. Every fallible function returns Result<T>; the error carries the one
// user-facing sentence, written where the context is known.

#include <expected>
#include <string>
#include <utility>

namespace murmlet {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

inline Result<void> ok() { return {}; }

}  // namespace murmlet

// Propagates the error of a Result expression, otherwise yields its value.
#define MURMLET_TRY(expr)                                                                     \
  ({                                                                                          \
    auto&& murmlet_try_result_ = (expr);                                                      \
    if (!murmlet_try_result_) return std::unexpected(std::move(murmlet_try_result_).error()); \
    std::move(murmlet_try_result_).value();                                                   \
  })

// The same for Result<void>.
#define MURMLET_TRY_VOID(expr)                                                                \
  do {                                                                                        \
    auto&& murmlet_try_result_ = (expr);                                                      \
    if (!murmlet_try_result_) return std::unexpected(std::move(murmlet_try_result_).error()); \
  } while (0)
