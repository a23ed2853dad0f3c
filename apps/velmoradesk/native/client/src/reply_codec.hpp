// Decoding of the library's answers: the Reply envelope, then the operation's result message.
#pragma once

#include <span>
#include <string>

#include "record_codec.hpp"
#include "velm/bridge/strict_decode.hpp"
#include "velm/bridge_client/bridge_client.hpp"

namespace velm::bridge_client {

// The encoded result message of a Reply, or the failure it carries (an error text, connect's
// typed failure, a fault report), or Undecodable when the bytes are no strict Reply.
CallResult<std::string> decode_reply(std::span<const uint8_t> bytes);

// The Reply decoded down to the operation's result message.
template <class ResultMessage>
CallResult<ResultMessage> decode_result(std::span<const uint8_t> bytes) {
  auto value = decode_reply(bytes);
  if (!value) return velm::unexpected(std::move(value.error()));
  auto decoded = velm::bridge::decode_strict<ResultMessage>(velm::bridge::as_bytes(*value));
  if (!decoded) {
    return velm::unexpected(CallFailure{CallFailure::Kind::Undecodable,
                                        "undecodable answer: " + decoded.error(), std::nullopt});
  }
  return std::move(*decoded);
}

}  // namespace velm::bridge_client
