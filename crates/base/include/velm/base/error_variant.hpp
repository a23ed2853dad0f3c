// The shape every module error shares: exactly one of the cases that a `Cases` struct declares
// (its nested case types and `using Case = std::variant<...>`), built implicitly from a case,
// compared by value. The error type adds its own message() and debug():
//   class SessionError : public velm::ErrorVariant<SessionErrorCases> {
//    public:
//     using ErrorVariant::ErrorVariant;
//     std::string debug() const;
//   };
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace velm {

template <class Cases>
class ErrorVariant : public Cases {
 public:
  using Case = typename Cases::Case;

  template <class C>
  requires std::is_constructible_v<Case, C> ErrorVariant(C value)
      : value_(std::move(value)) {}  // NOLINT: implicit from a case

  const Case& value() const { return value_; }
  // The case if it is a `C`, else null.
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&value_);
  }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value_);
  }

  friend bool operator==(const ErrorVariant& a, const ErrorVariant& b) {
    return a.value_ == b.value_;
  }

 private:
  Case value_;
};

}  // namespace velm
