// The error of every media platform step. Standard library only, so that every platform
// layer can use it.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "velm/base/error_variant.hpp"
#include "velm/base/expected.hpp"

namespace velm::media {

struct MediaErrorCases {
  // A platform call failed: `context` is a lower-case phrase naming the step ("creating the
  // D3D11 device"), `message` the system's text: "{context}: {message}".
  struct Platform {
    std::string context;
    std::string message;
    friend bool operator==(const Platform&, const Platform&) = default;
  };
  // Something the step needs is missing: "not available: {what}".
  struct Unavailable {
    std::string what;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  // The capture lost its source; the caller rebuilds capture instead of stopping:
  // "capture source lost".
  struct SourceLost {
    friend bool operator==(const SourceLost&, const SourceLost&) = default;
  };
  using Case = std::variant<Platform, Unavailable, SourceLost>;
};

class MediaError : public velm::ErrorVariant<MediaErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string message() const;
  // `Platform { context: "...", message: "..." }`, `Unavailable("...")`, `SourceLost`.
  std::string debug() const;
};

template <class T>
using MediaResult = velm::expected<T, MediaError>;

// Shorthands for the platform layers.
inline MediaError platform_failure(std::string context, std::string message) {
  return MediaError(MediaErrorCases::Platform{std::move(context), std::move(message)});
}
inline MediaError unavailable(std::string what) {
  return MediaError(MediaErrorCases::Unavailable{std::move(what)});
}

}  // namespace velm::media
