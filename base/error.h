// Error values in the style of Go: an empty Error means success; a non-empty one has a
// message, an identity, and any number of wrapped causes. Identity survives copying, so
// a sentinel declared once can be recognised through every layer that wraps it.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrune::base {

class Error {
 public:
  Error() = default;

  // A new error with an identity of its own (use for sentinels and one-off failures).
  static Error New(std::string message);
  // A new error that also carries a typed detail, retrievable with errors::As<T>.
  template <typename T>
  static Error WithDetail(std::string message, T detail) {
    Error e = New(std::move(message));
    std::const_pointer_cast<Impl>(e.impl_)->detail = std::move(detail);
    return e;
  }
  // A new error whose message is given and that wraps `causes`.
  static Error Wrapping(std::string message, std::vector<Error> causes);

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The full text; empty on success.
  const std::string& message() const;
  const std::vector<Error>& causes() const;
  const std::any* detail() const;

  // Same identity (not same text).
  bool Same(const Error& other) const { return impl_ && impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::any detail;
  };
  std::shared_ptr<const Impl> impl_;
};

// Marks an argument of Errorf as a wrapped cause (Go's %w).
struct Wrap {
  Error err;
};
inline Wrap wrap(Error e) { return Wrap{std::move(e)}; }

namespace detail {
inline void collect(std::vector<Error>&) {}
template <typename T, typename... Rest>
void collect(std::vector<Error>& out, const T& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<T>, Wrap>) {
    if (first.err) out.push_back(first.err);
  }
  collect(out, rest...);
}
}  // namespace detail

// Errorf("ike: rekey send: {}", wrap(err)) gives "ike: rekey send: <err>" and keeps err as
// a cause. Plain Error arguments print their text without being wrapped.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::collect(causes, args...);
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kestrune::base

namespace kestrune::errors {

using base::Error;

inline Error New(std::string message) { return Error::New(std::move(message)); }

// True when err or any error it wraps, depth first, has target's identity.
bool Is(const Error& err, const Error& target);

// The first detail of type T found in err's chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* d = err.detail(); d && d->has_value()) {
    if (const T* v = std::any_cast<T>(d)) return v;
  }
  for (const Error& c : err.causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// The single cause an error wraps, or an empty error.
Error Unwrap(const Error& err);

}  // namespace kestrune::errors

template <>
struct fmt::formatter<kestrune::base::Error> : fmt::formatter<std::string_view> {
  auto format(const kestrune::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "none", ctx);
  }
};

template <>
struct fmt::formatter<kestrune::base::Wrap> : fmt::formatter<kestrune::base::Error> {
  auto format(const kestrune::base::Wrap& w, fmt::format_context& ctx) const {
    return fmt::formatter<kestrune::base::Error>::format(w.err, ctx);
  }
};
