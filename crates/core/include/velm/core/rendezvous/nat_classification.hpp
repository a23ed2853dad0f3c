// NAT classification: after a registration, probe the service's second address from the
// shared socket and compare where the probe appeared to come from with where the
// registration did. The verdict goes into the core's NAT mapping slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

// Timings of one classification; tests shorten them.
struct NatTimings {
  int probe_attempts = 3;
  std::chrono::milliseconds answer_time{500};  // per probe
};

// The core's NAT verdict. Each classification takes a ticket when it starts; a verdict is
// stored only if no classification that started later has stored one already, so a slow
// classification of an older registration cannot overwrite a newer verdict. Safe from any
// thread.
class NatMappingSlot {
 public:
  // A ticket for a classification that starts now (registration order).
  uint64_t begin_classification();
  // Stores `mapping` unless a later ticket stored first; true when stored.
  bool store(uint64_t ticket, proto::NatMapping::Value mapping);
  proto::NatMapping::Value load() const;

 private:
  mutable std::mutex mutex_;
  uint64_t next_ticket_ = 1;                                         // guarded by mutex_
  uint64_t stored_ticket_ = 0;                                       // guarded by mutex_
  proto::NatMapping::Value value_ = proto::NatMapping::Unspecified;  // guarded by mutex_
};

// The addresses of the machine's interfaces; nullopt when they cannot be read.
using InterfaceAddresses = std::function<std::optional<std::vector<asio::ip::address>>()>;
// list_interfaces' addresses.
std::optional<std::vector<asio::ip::address>> machine_interface_addresses();

// What a classification uses of the core.
struct NatContext {
  std::shared_ptr<DemuxSocket> socket;
  std::shared_ptr<DatagramRouter> router;
  std::shared_ptr<NatMappingSlot> slot;
  InterfaceAddresses interface_addresses = machine_interface_addresses;
  NatTimings timings;
};

// The verdict of a probe answer `answered` against the registration's observed address
// `registered`: EndpointDependent when they differ; None when they are equal, the answer's
// port is the socket's `local_port` and the address is on one of `interfaces` (same family)
// or is loopback; EndpointIndependent otherwise.
proto::NatMapping::Value classify_probe_answer(const UdpEndpoint& answered,
                                               const UdpEndpoint& registered, uint16_t local_port,
                                               const std::vector<asio::ip::address>& interfaces);

// Runs one classification for `ticket`: checks the registration answer, sends up to
// `probe_attempts` NatProbes from the shared socket to the probe target (the target's IP, or
// the server's IP when the target's is unspecified or malformed), each after registering its
// waiter and each waiting `answer_time`, classifies the first answer, stores the verdict
// (Unspecified when anything is missing or no answer came) and logs it. Returns the verdict
// it computed, whether or not the slot kept it.
asio::awaitable<proto::NatMapping::Value> classify_nat_mapping(NatContext context, uint64_t ticket,
                                                               UdpEndpoint server,
                                                               proto::RegisterAccepted accepted);

// Takes a ticket now and starts classify_nat_mapping as a task of its own on `executor`.
void start_nat_classification(const asio::any_io_executor& executor, NatContext context,
                              UdpEndpoint server, proto::RegisterAccepted accepted);

}  // namespace velm::core
