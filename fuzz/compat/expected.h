// std::expected for the fuzz build only.
//
// The fuzz targets are built with clang 14, whose concepts level (__cpp_concepts 201907)
// makes libstdc++ 12 leave <expected> empty. fuzz/CMakeLists.txt force-includes this
// header into the fuzz targets and every library they build on; it supplies the subset of
// std::expected that our code uses, on top of std::variant, and does nothing where the
// real one exists.
#pragma once

#include <version>
#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected)

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // The first condition keeps this forwarding constructor from being chosen over the copy
  // constructor when a non-const unexpected is copied.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
             is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

  template <class E2>
  friend constexpr bool operator==(const unexpected& a, const unexpected<E2>& b) {
    return a.error() == b.error();
  }

 private:
  E e_;
};

// The constructor deduces Err, not E, so unexpected(x) needs this guide. Taking E by value drops
// references and const and decays arrays: a string literal gives unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // Being explicit, the constructor stops a bare {} argument from turning into this tag.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Derives directly from std::exception, with no common bad_expected_access<void> base, so a
// handler must name the exact E or catch std::exception.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

namespace kestrune_compat {
template <class T>
struct is_unexpected : false_type {};
template <class E>
struct is_unexpected<unexpected<E>> : true_type {};
// Takes the place of T = void, which a variant cannot hold. Any two compare equal, so two
// successful expected<void> objects are equal too.
struct void_value {
  friend constexpr bool operator==(void_value, void_value) { return true; }
};
}  // namespace kestrune_compat

// Alternative 0 of the variant is the value and 1 the error. Access goes by index, not by type, so
// T and E may be the same type.
template <class T, class E>
class expected {
  using stored = conditional_t<is_void_v<T>, kestrune_compat::void_value, T>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // A default-constructed object is a success holding a value-initialized T, not an error; for
  // void it is plain success.
  constexpr expected()
    requires(is_void_v<T> || is_default_constructible_v<T>)
      : v_(in_place_index<0>) {}

  // The exclusions leave copies, the two tags and unexpected to their own constructors; otherwise
  // a T constructible from anything could swallow an error as its value. It is implicit only where
  // U converts to T implicitly.
  template <class U = T>
    requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             !kestrune_compat::is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<stored, U>)
  constexpr explicit(!is_convertible_v<U, stored>) expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}

  // Implicit, so a function can return unexpected(e) directly; G need only be able to construct E,
  // as const char* does std::string.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  template <class... A>
  constexpr explicit expected(in_place_t, A&&... a) : v_(in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : v_(in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // No check here: on an error get_if gives null and dereferencing it is undefined, so test
  // has_value() first or use value(). For void this yields the placeholder.
  constexpr const stored& operator*() const& noexcept { return *get_if<0>(&v_); }
  constexpr stored& operator*() & noexcept { return *get_if<0>(&v_); }
  constexpr stored&& operator*() && noexcept { return std::move(*get_if<0>(&v_)); }
  constexpr const stored* operator->() const noexcept { return get_if<0>(&v_); }
  constexpr stored* operator->() noexcept { return get_if<0>(&v_); }

  constexpr const stored& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr stored& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  // Within the body *this is an lvalue, so the exception gets a copy of the error, and the result
  // needs the explicit std::move.
  constexpr stored&& value() && {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(**this);
  }
  // Returns by value: the held value is copied even from a temporary, and the fallback is
  // converted to T only when there is an error.
  template <class U>
  constexpr stored value_or(U&& d) const& {
    return has_value() ? **this : static_cast<stored>(std::forward<U>(d));
  }

  // The mirror of operator*: valid only when has_value() is false.
  constexpr const E& error() const& noexcept { return *get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&v_)); }

  // Destroys whatever is held, value or error, and builds a new value in place, so an error
  // becomes a success.
  template <class... A>
  constexpr stored& emplace(A&&... a) {
    return v_.template emplace<0>(std::forward<A>(a)...);
  }

  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }
  // Without the constraint this template would also compete for unexpected and expected operands,
  // which have their own overloads.
  template <class U>
    requires(!kestrune_compat::is_unexpected<U>::value && !is_same_v<U, expected>)
  friend constexpr bool operator==(const expected& x, const U& v) {
    return x.has_value() && *x == v;
  }
  // The variant compares indexes before contents, so a value never equals an error, even when T
  // and E are the same type and hold equal data.
  friend constexpr bool operator==(const expected& x, const expected& y) { return x.v_ == y.v_; }

 private:
  variant<stored, E> v_;
};

}  // namespace std

#endif  // !__cpp_lib_expected
