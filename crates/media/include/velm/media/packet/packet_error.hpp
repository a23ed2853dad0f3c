// The error of cutting an encoded frame into Video datagrams.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "velm/base/error_variant.hpp"
#include "velm/base/expected.hpp"
#include "velm/proto/wire_error.hpp"

namespace velm::media {

struct PacketErrorCases {
  // A datagram header could not be written; shown with the wire error's own text.
  struct Wire {
    proto::WireError error;
    friend bool operator==(const Wire&, const Wire&) = default;
  };
  // The frame needs more datagrams than a viewer reassembles: "frame of {} bytes is too large".
  struct TooLarge {
    size_t frame_bytes = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  using Case = std::variant<Wire, TooLarge>;
};

class PacketError : public velm::ErrorVariant<PacketErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string message() const;
  // `Wire(...)` with the wire error's text, `TooLarge { frame_bytes: N }`.
  std::string debug() const;
};

}  // namespace velm::media
