// Results of fallible operations and the forwarding of their failures.
//
//   errors::Result<Config> Load(std::string_view path) {
//     VK_TRY_ASSIGN(auto text, ReadFile(path));   // declares text, or returns the error
//     VK_TRY(CheckSyntax(text));                  // an Error or a Result<U>
//     return Config{std::move(text)};
//   }
//
// Both macros work in functions that return an Error or any Result<T>.
#pragma once

#include <tl/expected.hpp>
#include <utility>

#include "errors/errors.h"

namespace varkoll::errors {

template <class T>
using Result = tl::expected<T, Error>;

namespace detail {

// A failure on its way out of a function: becomes the function's Error or Result<T>.
struct Failure {
  Error err;
  operator Error() && { return std::move(err); }  // NOLINT: implicit by design
  template <class T>
  operator tl::expected<T, Error>() && {  // NOLINT: implicit by design
    return tl::unexpected<Error>(std::move(err));
  }
};

inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class U>
bool Failed(const tl::expected<U, Error>& r) {
  return !r.has_value();
}
inline Failure FailureOf(Error&& e) { return Failure{std::move(e)}; }
inline Failure FailureOf(const Error& e) { return Failure{e}; }
template <class U>
Failure FailureOf(tl::expected<U, Error>&& r) {
  return Failure{std::move(r.error())};
}
template <class U>
Failure FailureOf(const tl::expected<U, Error>& r) {
  return Failure{r.error()};
}

}  // namespace detail
}  // namespace varkoll::errors

#define VK_TRY_CONCAT_INNER(a, b) a##b
#define VK_TRY_CONCAT(a, b) VK_TRY_CONCAT_INNER(a, b)

// Returns the error of expr (an Error or a Result<U>) from the enclosing function.
#define VK_TRY(expr)                                                                   \
  do {                                                                                 \
    auto&& vk_try_value = (expr);                                                      \
    if (::varkoll::errors::detail::Failed(vk_try_value))                               \
      return ::varkoll::errors::detail::FailureOf(std::forward<decltype(vk_try_value)>(vk_try_value)); \
  } while (false)

// Declares decl from the value of expr (a Result<U>), or returns its error.
#define VK_TRY_ASSIGN(decl, expr) VK_TRY_ASSIGN_IMPL(VK_TRY_CONCAT(vk_try_result_, __COUNTER__), decl, expr)
#define VK_TRY_ASSIGN_IMPL(tmp, decl, expr)                                 \
  auto tmp = (expr);                                                        \
  if (!tmp.has_value()) return ::varkoll::errors::detail::FailureOf(std::move(tmp)); \
  decl = std::move(*tmp)
