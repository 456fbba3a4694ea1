// Secret: the octets of a key, password or other secret. Its memory is wiped when the
// value goes, is cleared or is given another value, by a call the compiler may not drop
// (secureWipe). Moves hand the buffer over and leave the source empty. A copy is spelled
// out (Clone(), or direct initialisation): the copy constructor is explicit, so a Secret is
// never copied by passing or returning it by value. Records that hold one (a Child SA's
// keys) stay copyable, and every copy wipes its own buffer. It reads as the views the code
// already passes around (std::span<const uint8_t>, std::string_view).
//
// What it cannot reach stays the caller's job: a std::string or std::vector a secret came
// from (the rvalue constructors wipe theirs), and libraries that keep their own copy of a
// key (libgcrypt wipes its handles when they are closed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::base {

// Overwrites n octets at p with zeros; not removed as a dead store. Platform: explicit_bzero
// on Linux, SecureZeroMemory on Windows.
void secureWipe(void* p, size_t n);

// Wipes a std::string or std::vector (its whole capacity) before it goes.
void wipeString(std::string& s);
void wipeBytes(std::vector<uint8_t>& v);

class Secret {
 public:
  Secret() = default;
  // n zero octets, to be filled through data().
  explicit Secret(size_t n);
  // Copies the octets.
  explicit Secret(std::span<const uint8_t> b);
  // Copies the text's octets (implicit so that a literal or typed text can become one).
  Secret(std::string_view s);  // NOLINT(google-explicit-constructor)
  Secret(const char* s) : Secret(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  // Takes the octets and wipes the source, so no unwiped copy stays behind (the const
  // overloads copy and leave the source as it is: it is the caller's).
  Secret(std::vector<uint8_t>&& v);  // NOLINT(google-explicit-constructor)
  Secret(std::string&& s);           // NOLINT(google-explicit-constructor)
  Secret(const std::string& s) : Secret(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  Secret(const std::vector<uint8_t>& v) : Secret(std::span<const uint8_t>(v)) {}  // NOLINT(google-explicit-constructor)
  ~Secret();

  explicit Secret(const Secret& o) : Secret(o.view()) {}
  Secret& operator=(const Secret& o);
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;

  Secret Clone() const { return Secret(view()); }
  // Wipes and frees the octets; the value is empty afterwards.
  void clear();

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const uint8_t* begin() const { return p_; }
  const uint8_t* end() const { return p_ + n_; }
  uint8_t operator[](size_t i) const { return p_[i]; }
  uint8_t& operator[](size_t i) { return p_[i]; }

  std::span<const uint8_t> view() const { return {p_, n_}; }
  std::string_view str() const { return {reinterpret_cast<const char*>(p_), n_}; }
  operator std::span<const uint8_t>() const { return view(); }  // NOLINT(google-explicit-constructor)

  // Exact comparison of the octets (tests and option checks; not a MAC check).
  friend bool operator==(const Secret& a, const Secret& b) { return a.str() == b.str(); }
  friend bool operator==(const Secret& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Secret& a, const char* b) { return a.str() == std::string_view(b); }
  friend bool operator==(const Secret& a, const std::vector<uint8_t>& b) {
    return a.view().size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
  }

  // Test seam: called with each buffer right before it is freed, after the wipe, so a
  // test can see that nothing is left. Not thread-safe; set it only in tests.
  using ReleaseObserver = void (*)(const uint8_t* p, size_t n);
  static void SetReleaseObserverForTesting(ReleaseObserver f);

 private:
  void release();

  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace kestrune::base
