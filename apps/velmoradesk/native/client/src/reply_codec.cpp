#include "reply_codec.hpp"

namespace velm::bridge_client {

CallResult<std::string> decode_reply(std::span<const uint8_t> bytes) {
  using Kind = CallFailure::Kind;
  auto reply = velm::bridge::decode_strict<wire::Reply>(bytes);
  if (!reply) {
    return velm::unexpected(
        CallFailure{Kind::Undecodable, "undecodable answer: " + reply.error(), std::nullopt});
  }
  switch (reply->outcome_case()) {
    case wire::Reply::kValue:
      return std::move(*reply->mutable_value());
    case wire::Reply::kError:
      return velm::unexpected(CallFailure{Kind::Error, reply->error(), std::nullopt});
    case wire::Reply::kConnectError: {
      auto error = from_wire(reply->connect_error());
      if (!error) {
        return velm::unexpected(CallFailure{Kind::Undecodable, error.error(), std::nullopt});
      }
      return velm::unexpected(CallFailure{Kind::ConnectError, "", std::move(*error)});
    }
    case wire::Reply::kFault:
      return velm::unexpected(CallFailure{Kind::Fault, reply->fault().message(), std::nullopt});
    case wire::Reply::OUTCOME_NOT_SET:
      break;
  }
  return velm::unexpected(
      CallFailure{Kind::Undecodable, "undecodable answer: no outcome", std::nullopt});
}

}  // namespace velm::bridge_client
