// Input datagrams: a media datagram of kind Input whose body is one InputBatch, exactly its
// encoded size. The codec is pure; sequence numbering lives in input_sequence.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "velm/base/expected.hpp"
#include "velm/proto/decode_error.hpp"
#include "velm/proto/input.pb.h"
#include "velm/proto/media_datagram.hpp"
#include "velm/proto/wire_error.hpp"

namespace velm::proto {

// PointerButton.button; the host ignores every other value.
inline constexpr int32_t kMouseButtonLeft = 1;
inline constexpr int32_t kMouseButtonRight = 2;
inline constexpr int32_t kMouseButtonMiddle = 3;
inline constexpr int32_t kMouseButtonExtra1 = 4;
inline constexpr int32_t kMouseButtonExtra2 = 5;

// Scroll.unit. Wheel units are 1/120 of a notch; a pixel is 3 wheel units (40 pixels to a
// notch). The host reads every other value as wheel units.
inline constexpr int32_t kScrollUnitWheel = 1;
inline constexpr int32_t kScrollUnitPixels = 2;
inline constexpr int32_t kWheelUnitsPerNotch = 120;

// GlobalAction.action: a plain code, not GlobalActionKind.
inline constexpr int32_t kGlobalActionBack = 1;
inline constexpr int32_t kGlobalActionHome = 2;
inline constexpr int32_t kGlobalActionRecents = 3;

// Why decode_input_datagram refused a datagram: a header problem (Wire) or a body that is
// not a valid InputBatch (Decode, naming the message and field where it failed).
class InputDatagramError {
 public:
  enum class Kind { Wire, Decode };

  static InputDatagramError Wire(WireError error) { return InputDatagramError(error); }
  static InputDatagramError Decode(DecodeError error) {
    return InputDatagramError(std::move(error));
  }

  Kind kind() const { return decode_ ? Kind::Decode : Kind::Wire; }
  // Wire only (meaningless for Decode).
  const WireError& wire() const { return wire_; }
  // Decode only; must not be called for Wire.
  const DecodeError& decode() const { return *decode_; }

  // The WireError text, or the decode error's "failed to decode Protobuf message: ...".
  std::string message() const;

  friend bool operator==(const InputDatagramError&, const InputDatagramError&) = default;

 private:
  explicit InputDatagramError(WireError error) : wire_(error) {}
  explicit InputDatagramError(DecodeError error)
      : wire_(WireError::Full()), decode_(std::move(error)) {}

  WireError wire_;
  std::optional<DecodeError> decode_;
};

// Bytes a whole Input datagram of `batch` takes: 4 + the batch's encoded size. Caches the
// batch's nested sizes, so an encode right after does not compute them again.
size_t input_datagram_size(const InputBatch& batch);

// Writes an Input datagram with `counter` and `batch` into `out` and returns its length.
// OutputTooSmall (need = input_datagram_size, have = out.size()) leaves `out` untouched.
// Allocates nothing.
velm::expected<size_t, WireError> encode_input_datagram(uint16_t counter, const InputBatch& batch,
                                                        std::span<uint8_t> out);

// Checks the header (Truncated, UnknownKind, UnsupportedVersion, then WrongKind for any kind
// but Input), empties `batch` and decodes the body into it, reusing its storage. On success
// returns the header (kind Input, the counter, the body); on a Decode error `batch` is left
// empty.
velm::expected<MediaDatagramHeader, InputDatagramError> decode_input_datagram(
    std::span<const uint8_t> datagram, InputBatch& batch);

}  // namespace velm::proto
