// The first frame of every stream of a session connection, and the frame limits of the two
// session streams.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/proto/stream_header.pb.h"

namespace velm::proto {

// StreamHeader.kind. No other value is written or accepted.
enum class StreamKind : int32_t {
  Control = 1,
  MediaControl = 2,
};

// An acceptor reads the header frame with this limit, then raises it for the stream's kind.
inline constexpr uint64_t kStreamHeaderMaxFrameLen = 256;
// Body limits after the header, both directions.
inline constexpr uint64_t kControlMaxFrameLen = 524'288;
inline constexpr uint64_t kMediaControlMaxFrameLen = 65'536;

// A stream whose header names another kind than its acceptor serves.
struct StreamHeaderError {
  enum class Kind {
    NotControl,       // "the first stream must be CONTROL"
    NotMediaControl,  // "the stream is not a media-control stream"
  };
  Kind kind;

  std::string_view message() const;
  friend bool operator==(const StreamHeaderError&, const StreamHeaderError&) = default;
};

// Accepts the header only when its kind is exactly `expected`; `file_data` is ignored. Any
// other number (0, the other kind, negative, unknown) fails with the error of `expected`.
velm::expected<void, StreamHeaderError> check_stream_header(const StreamHeader& header,
                                                            StreamKind expected);

// The header an opener writes: {kind} and no file data.
StreamHeader make_stream_header(StreamKind kind);

}  // namespace velm::proto
