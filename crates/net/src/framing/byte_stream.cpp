#include "velm/net/framing/byte_stream.hpp"

namespace velm::net {

std::string StreamError::message() const {
  switch (kind_) {
    case Kind::Reset:
      return "stream reset by peer: error " + std::to_string(code_);
    case Kind::Stopped:
      if (!detail_.empty()) return "sending stopped by peer";
      return "sending stopped by peer: error " + std::to_string(code_);
    case Kind::ConnectionLost:
      return "connection lost: " + detail_;
    case Kind::Closed:
      return "stream already closed";
    case Kind::WriteZero:
      return "stream accepted no bytes";
  }
  __builtin_unreachable();
}

}  // namespace velm::net
