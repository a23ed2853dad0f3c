// Why a viewer failed: a platform step's MediaError, or no display to show the picture on.
#pragma once

#include <string>
#include <variant>

#include "velm/base/error_variant.hpp"
#include "velm/media/media_error.hpp"

namespace velm::stream {

struct ViewerErrorCases {
  // A platform step failed: the MediaError's own text.
  struct Media {
    media::MediaError error;
    friend bool operator==(const Media&, const Media&) = default;
  };
  // The desktop has no display: "no display".
  struct NoDisplay {
    friend bool operator==(const NoDisplay&, const NoDisplay&) = default;
  };
  using Case = std::variant<Media, NoDisplay>;
};

class ViewerError : public velm::ErrorVariant<ViewerErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;
  ViewerError(media::MediaError error)  // NOLINT: implicit, as a platform step returns it
      : ErrorVariant(Media{std::move(error)}) {}

  std::string message() const;
};

}  // namespace velm::stream
