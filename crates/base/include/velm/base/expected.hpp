// velm::expected / velm::unexpected: std::expected where the standard library offers it
// (GCC 12 with -std=c++23), otherwise a small stand-in with the same interface subset.
//
// clang 14 (the libFuzzer build) uses libstdc++ 12, whose <expected> requires a concepts
// level clang 14 does not advertise, so the fuzz build compiles against the stand-in.
// Only the members below exist in both; using others (and_then, transform, ...) breaks the
// fuzz build, which CI compiles.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

#include <expected>

namespace velm {
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace velm

#else

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velm {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : error_(e) {}
  constexpr explicit unexpected(E&& e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  friend constexpr bool operator==(const unexpected& a, const unexpected& b) {
    return a.error_ == b.error_;
  }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           std::is_constructible_v<T, U>) constexpr expected(U&& v)
      : state_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : state_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : state_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : state_(std::in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & { return checked_value(*this); }
  constexpr const T& value() const& { return checked_value(*this); }
  constexpr T&& value() && { return std::move(checked_value(*this)); }
  constexpr T& operator*() & noexcept { return std::get<0>(state_); }
  constexpr const T& operator*() const& noexcept { return std::get<0>(state_); }
  constexpr T&& operator*() && noexcept { return std::move(std::get<0>(state_)); }
  constexpr T* operator->() noexcept { return &std::get<0>(state_); }
  constexpr const T* operator->() const noexcept { return &std::get<0>(state_); }

  constexpr E& error() & noexcept { return std::get<1>(state_); }
  constexpr const E& error() const& noexcept { return std::get<1>(state_); }
  constexpr E&& error() && noexcept { return std::move(std::get<1>(state_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

  friend constexpr bool operator==(const expected& a, const expected& b) {
    return a.state_ == b.state_;
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& b) {
    return !a.has_value() && a.error() == b.error();
  }

 private:
  template <class Self>
  static constexpr auto& checked_value(Self& self) {
    if (!self.has_value()) std::abort();  // no bad_expected_access in the stand-in
    return std::get<0>(self.state_);
  }

  std::variant<T, E> state_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : error_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : error_(std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : error_(std::in_place, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const {
    if (error_) std::abort();
  }
  constexpr void operator*() const noexcept {}
  constexpr E& error() & noexcept { return *error_; }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

  friend constexpr bool operator==(const expected& a, const expected& b) {
    return a.error_ == b.error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace velm

#endif
