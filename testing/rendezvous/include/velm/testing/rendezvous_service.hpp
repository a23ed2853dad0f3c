// A rendezvous service for tests: the real protocol over the project's own QUIC endpoint on a
// loopback UDP socket. It greets with a challenge, verifies signed registrations, keeps a
// key -> device-ID registry, tracks presence, brokers connections between its devices, pushes
// messages on demand and records everything it receives. Knobs make it misbehave on purpose.
// It ends by itself after its lifetime, or when its owner stops or destroys it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_connection.hpp"
#include "velm/net/quic/udp_transport.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"
#include "velm/testing/test_relay.hpp"

namespace velm::testing {

struct RendezvousServiceOptions {
  // Must be a loopback address; port 0 picks a free one.
  net::UdpEndpoint bind{asio::ip::make_address_v4("127.0.0.1"), 0};
  // The service closes itself this long after it started.
  std::chrono::milliseconds lifetime{120'000};
  // The TLS certificate carries another key than public_key(): clients pinned to
  // public_key() must refuse the service.
  bool present_other_key = false;
};

// Behaviour that tests change while the service runs (configure()).
struct RendezvousKnobs {
  // Refuse every QUIC connection (the handshake fails at once).
  bool refuse_connections = false;
  // Accept QUIC and the stream, then never answer.
  bool silent = false;
  // Answer ClientHello with this refusal instead of ServerHello.
  std::optional<proto::RegisterRejected> reject_hello;
  // Answer Register with this refusal.
  std::optional<proto::RegisterRejected> reject_register;
  std::optional<proto::Version> minimum_app_version;
  // Accept registrations under this ID whatever the registry says (even an invalid one).
  std::optional<uint64_t> assign_id;
  std::optional<proto::NatProbeTarget> nat_probe;
  proto::RelayDirectory relays;
  // The relay put into every brokered connection, with a token the service signs for the
  // relay's shared port (allocation 0 of a TestRelay).
  std::optional<proto::RelayEndpoint> session_relay;
  // A relay that gives every brokered connection an allocation of its own, with a token the
  // service signs; the relay accepts those once it trusts public_key(). Wins over
  // session_relay. An allocation that fails leaves the offer without a relay.
  std::shared_ptr<TestRelay> relay;
  // How long the service's relay tokens stay valid.
  std::chrono::milliseconds relay_token_validity{120'000};

  // Brokering: a ConnectRequest gets no answer at all.
  bool connect_silent = false;
  // Refuse every ConnectRequest with this reason.
  std::optional<proto::ConnectErrorReason::Value> connect_error;
  uint32_t connect_retry_after_ms = 0;
  // How long the service waits for the target's IncomingAnswer.
  std::chrono::milliseconds answer_timeout{5'000};
  // Hold the answer to the requester this long after the target answered.
  std::chrono::milliseconds answer_delay{0};
  // Offers carry a 15-byte session ID.
  bool malformed_offer = false;
};

// One message the service read, with the number of the connection it came on (from 1).
struct ReceivedMessage {
  uint64_t connection = 0;
  proto::ClientMessage message;
};

// How a connection ended, as the service saw it.
struct ClosedConnection {
  uint64_t connection = 0;
  net::ConnectionError reason;
};

class RendezvousService {
 public:
  // Opens the endpoint and starts accepting on `executor`. Errors as text.
  static velm::expected<std::unique_ptr<RendezvousService>, std::string> start(
      const asio::any_io_executor& executor, RendezvousServiceOptions options = {});
  // Stops the service and waits (at most 5 s) until its tasks have ended; call it from a
  // thread that does not run the executor.
  ~RendezvousService();
  RendezvousService(const RendezvousService&) = delete;
  RendezvousService& operator=(const RendezvousService&) = delete;

  net::UdpEndpoint address() const;
  // "127.0.0.1:{port}", the client's server text.
  std::string server_text() const;
  // The key clients pin.
  const net::PublicKey& public_key() const;
  // Signs relay tokens (tests check the signature with public_key()).
  const net::IdentityKey& identity() const;

  // Issues a relay allocation for session `session_id` under the current knobs, as the
  // broker does for every offer and announcement (with `relay` set, each call opens a new
  // allocation); none when no relay is configured or the relay cannot allocate.
  std::optional<proto::RelayAllocation> relay_allocation(const std::string& session_id);

  // Changes the knobs under the service's lock.
  void configure(const std::function<void(RendezvousKnobs&)>& change);

  // Queues `message` on the connection of the registered device; false when it is offline.
  bool push(uint64_t device_id, proto::ServerMessage message);
  // Closes the device's connection with `code` and `reason`; false when it is offline.
  bool disconnect(uint64_t device_id, uint64_t code = 0, const std::string& reason = {});
  // Ends the service: every connection is closed and nothing more is accepted.
  void stop();
  // True once stop() ran or the lifetime ran out.
  bool stopped() const;

  std::optional<uint64_t> device_id_of(const net::PublicKey& key) const;
  bool online(uint64_t device_id) const;

  // Recorder.
  std::vector<ReceivedMessage> received() const;
  std::vector<ClosedConnection> closed_connections() const;
  uint64_t connections_accepted() const;  // QUIC connections that came up
  uint64_t connections_refused() const;

  // Polls `ready` until it holds or `limit` passes; its last answer.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit RendezvousService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// True when `message` carries `kind` (a ClientMessage::KindCase).
inline bool is_kind(const ReceivedMessage& received, proto::ClientMessage::KindCase kind) {
  return received.message.kind_case() == kind;
}

}  // namespace velm::testing
