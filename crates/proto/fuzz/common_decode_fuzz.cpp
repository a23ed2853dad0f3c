// The strict decoder over the common records. The first byte picks the message type.
// Checks: no crash; whatever the strict decoder accepts, libprotobuf's plain parser accepts
// too and yields the same message, and what it refuses while the plain parser takes it is
// refused for a strictness reason; decode -> encode -> decode is stable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <google/protobuf/util/message_differencer.h>

#include "message_differential.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/common.pb.h"

namespace {

const google::protobuf::Message* const kPrototypes[] = {
    &velm::proto::Version::default_instance(),
    &velm::proto::DeviceInfo::default_instance(),
    &velm::proto::DeviceCapabilities::default_instance(),
    &velm::proto::Permissions::default_instance(),
    &velm::proto::SocketAddress::default_instance(),
    &velm::proto::PublicKey::default_instance(),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& prototype = *kPrototypes[data[0] % std::size(kPrototypes)];
  const std::span<const uint8_t> input(data + 1, size - 1);

  std::unique_ptr<google::protobuf::Message> strict(prototype.New());
  std::unique_ptr<google::protobuf::Message> plain(prototype.New());
  const bool plain_ok = plain->ParseFromArray(input.data(), static_cast<int>(input.size()));
  if (auto ok = velm::proto::decode_into(input, *strict); !ok) {
    if (plain_ok && !velm::proto::fuzzing::is_strictness_failure(ok.error().failure())) {
      __builtin_trap();
    }
    return 0;
  }
  if (!plain_ok) __builtin_trap();
  plain->DiscardUnknownFields();
  if (!google::protobuf::util::MessageDifferencer::Equals(*strict, *plain)) __builtin_trap();

  const auto encoded = velm::proto::encode_to_vector(*strict);
  if (encoded.size() != velm::proto::encoded_size(*strict)) __builtin_trap();
  std::unique_ptr<google::protobuf::Message> again(prototype.New());
  if (!velm::proto::decode_into(encoded, *again)) __builtin_trap();
  if (velm::proto::encode_to_vector(*again) != encoded) __builtin_trap();
  (void)velm::proto::to_text(*again);
  return 0;
}
