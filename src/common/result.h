// Failures travel as values. An Error carries the exact text the C
// interface will show; callers add their prefix with wrap().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace quendrel {

struct Error {
  std::string message;

  Error wrap(std::string_view prefix) && {
    std::string m(prefix);
    m += message;
    return Error{std::move(m)};
  }
  Error wrap(std::string_view prefix) const& {
    std::string m(prefix);
    m += message;
    return Error{std::move(m)};
  }
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

// A broken internal invariant: one line on standard error, then abort.
[[noreturn]] inline void fatal(const char* what) noexcept {
  std::fprintf(stderr, "quendrel: fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quendrel

// Propagates a failed Result from the enclosing function.
#define QTRY_CONCAT_(a, b) a##b
#define QTRY_CONCAT(a, b) QTRY_CONCAT_(a, b)
#define QTRY(expr)                                         \
  do {                                                     \
    auto&& qtry_r_ = (expr);                               \
    if (!qtry_r_.ok()) return std::move(qtry_r_).error();  \
  } while (0)
// QTRY_ASSIGN(auto x, f()) declares x from a successful Result.
#define QTRY_ASSIGN(decl, expr) QTRY_ASSIGN_IMPL_(QTRY_CONCAT(qtry_tmp_, __LINE__), decl, expr)
#define QTRY_ASSIGN_IMPL_(tmp, decl, expr)          \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  decl = std::move(tmp).value()
