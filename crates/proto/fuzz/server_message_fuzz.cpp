// ServerMessage frame bodies from the rendezvous service: the differential decode check,
// then the reading rules the core applies to what it accepts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "message_differential.hpp"
#include "velm/proto/rendezvous_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::proto;
  auto message = fuzzing::differential_decode<ServerMessage>(std::span(data, size));
  if (!message) return 0;
  if (message->has_connectresponse()) {
    auto offer = read_connect_response(message->connectresponse());
    if (offer) {
      if (offer->offer != &message->connectresponse().offer()) __builtin_trap();
      if (!DevicePlatform::Value_IsValid(offer->peer_platform)) __builtin_trap();
    } else {
      if (!ConnectErrorReason::Value_IsValid(offer.error().reason)) __builtin_trap();
      (void)offer.error().message();
    }
  }
  for (const DevicePresence& presence : message->presenceresult().devices()) {
    if (!PresenceState::Value_IsValid(read_presence_state(presence))) __builtin_trap();
  }
  if (!ConnectErrorReason::Value_IsValid(
          read_connect_error_reason(message->connectcancelled().reason()))) {
    __builtin_trap();
  }
  return 0;
}
