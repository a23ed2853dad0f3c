// The rendezvous client: one task for the life of the core that connects to the rendezvous
// service over pinned QUIC, proves the device's identity, registers, serves the connection
// (the core's queued messages out, the service's messages to the core) and reconnects with
// back-off. It talks to the rest of the core only through RendezvousShared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/core/path/local_candidates.hpp"
#include "velm/core/rendezvous/nat_classification.hpp"
#include "velm/core/rendezvous/rendezvous_policy.hpp"
#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

// ALPN of the rendezvous connection.
inline constexpr std::string_view kRendezvousAlpn = "velm-rv/1";

// The registration the device holds while it is registered.
struct Registration {
  std::vector<proto::RelayEndpoint> relays;
  uint64_t device_id = 0;
};

using RegistrationWatch = net::WatchSender<std::optional<Registration>>;

// What the core's handler makes of one message of the service.
enum class ServerMessageVerdict {
  Continue,
  Blocked,  // the operator blocked the device; the handler has queued its answer
};

// The configuration the client reads; fixed for the life of the core.
struct RendezvousConfig {
  std::string server;  // "host:port"
  net::PublicKey server_key{};
  bool relay_only = false;
  bool accept_incoming = true;
  std::filesystem::path data_dir;
  proto::DeviceInfo device_info;
};

// The part of the core's shared state that the client uses. The core fills it once at start;
// the callbacks run on the client's task and must not wait.
// Reports a lookup's outcome once, from any thread.
using LookupDone = std::function<void(std::error_code, std::vector<UdpEndpoint>)>;
// Looks up a host and port on `executor` and calls `done` once; tests replace it.
using ServerLookup =
    std::function<void(const asio::any_io_executor& executor, const std::string& host,
                       const std::string& port, LookupDone done)>;
// The system's resolver. A lookup abandoned by a time-out or a stop still runs to its end
// on the resolver's thread; its result is then dropped.
void system_server_lookup(const asio::any_io_executor& executor, const std::string& host,
                          const std::string& port, LookupDone done);

struct RendezvousShared {
  RendezvousConfig config;
  std::shared_ptr<const net::IdentityKey> identity;
  net::QuicEndpoint endpoint;
  std::shared_ptr<DemuxSocket> socket;
  std::shared_ptr<DatagramRouter> router;
  // The core's event sink for status changes; a closed sink drops them.
  std::function<void(const RendezvousStatus&)> publish_status;
  // The core's stop flag: false until shutdown sets it to true, once.
  net::WatchReceiver<bool> stop_flag;
  // Set and cleared only by the client; the core's handler may replace the relay list.
  std::shared_ptr<RegistrationWatch> registration;
  std::shared_ptr<NatMappingSlot> nat_slot;
  // The core's handler of a message received while serving.
  std::function<ServerMessageVerdict(const proto::ServerMessage&)> handle_server_message;
  // Ends every running session with `code`; returns how many were told.
  std::function<size_t(proto::SessionEndCode::Value code)> end_all_sessions;
  // The device's host candidates on a port (gather_local_candidates in the core).
  std::function<std::vector<proto::Candidate>(uint16_t port)> gather_candidates =
      gather_local_candidates;
  InterfaceAddresses interface_addresses = machine_interface_addresses;
  NatTimings nat_timings;
  RendezvousTimings timings;
  RandomRange random = net::random_range;
  ServerLookup lookup = system_server_lookup;
};

using Outbox = net::UnboundedReceiver<proto::ClientMessage>;

// The client task: attempt after attempt until the stop flag turns true (or its sender goes
// away); returns only then. Run it as one task of its own (spawn_task). The outbox is moved
// to a small pump of its own, which discards whatever comes after the task has ended and
// ends itself once every sending end of the outbox is gone.
asio::awaitable<void> run_rendezvous_client(std::shared_ptr<RendezvousShared> shared,
                                            Outbox outbox);

}  // namespace velm::core
