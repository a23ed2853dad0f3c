#include "velm/proto/stream_header.hpp"

namespace velm::proto {

std::string_view StreamHeaderError::message() const {
  switch (kind) {
    case Kind::NotControl:
      return "the first stream must be CONTROL";
    case Kind::NotMediaControl:
      return "the stream is not a media-control stream";
  }
  __builtin_unreachable();
}

velm::expected<void, StreamHeaderError> check_stream_header(const StreamHeader& header,
                                                            StreamKind expected) {
  if (header.kind() == static_cast<int32_t>(expected)) return {};
  switch (expected) {
    case StreamKind::Control:
      return velm::unexpected(StreamHeaderError{StreamHeaderError::Kind::NotControl});
    case StreamKind::MediaControl:
      return velm::unexpected(StreamHeaderError{StreamHeaderError::Kind::NotMediaControl});
  }
  __builtin_unreachable();
}

StreamHeader make_stream_header(StreamKind kind) {
  StreamHeader header;
  header.set_kind(static_cast<int32_t>(kind));
  return header;
}

}  // namespace velm::proto
