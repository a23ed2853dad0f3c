// The core's shared state, one per process, and the short operations on it that the bridge,
// the rendezvous client and the session code call. Every task of the core holds a shared_ptr
// to the one CoreShared. Each map and value has its own lock, held for one map or value
// operation only and never across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "velm/base/expected.hpp"
#include "velm/base/guarded.hpp"
#include "velm/base/owned_map.hpp"
#include "velm/core/auth/attempt_limiter.hpp"
#include "velm/core/auth/auth_error.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/core/rendezvous/nat_classification.hpp"
#include "velm/core/rendezvous/rendezvous_client.hpp"
#include "velm/core/rendezvous/rendezvous_policy.hpp"
#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/core/state/connect_timings.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/core/state/session_snapshot.hpp"
#include "velm/core/state/state_files.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/net/crypto/crypto_error.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/quic/udp_transport.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

struct SessionHandle;

// ALPN of peer sessions, both directions.
inline constexpr std::string_view kSessionAlpn = "velm-session/1";

// What start_core is given; never changed afterwards.
struct CoreConfig {
  std::filesystem::path data_dir;          // the state folder
  std::string server;                      // the rendezvous service: "host:port"
  proto::DeviceInfo device_info;           // how this device describes itself
  net::UdpEndpoint bind_address;           // where the shared UDP socket binds
  net::PublicKey server_key{};             // the rendezvous service's Ed25519 key
  bool relay_only = false;                 // offer no direct candidates
  bool accept_incoming = true;             // incoming sessions are accepted at all
  bool allow_approval = true;              // the owner's approval may admit an incoming session
  proto::Permissions allowed_permissions;  // the most this device grants as controlled side
  // As controller, stretch the typed password for the advertised slots side by side, each on
  // a blocking job of its own (within kParallelStretchBudgetKib), so that a two-slot connect
  // waits for one stretch; false stretches them one after the other in one job, holding one
  // slot's memory at a time.
  bool parallel_stretching = true;
};

// View, control, clipboard, files, audio and chat; never restart.
proto::Permissions default_allowed_permissions();

// Every time limit of the core; tests shorten them.
struct CoreTimings {
  std::chrono::milliseconds handshake_step{10'000};       // each handshake read or accept
  std::chrono::milliseconds approval_wait{60'000};        // the owner's answer
  std::chrono::milliseconds approval_expires_in{60'000};  // as told to the UI
  std::chrono::milliseconds offer_lifetime{30'000};       // an unclaimed incoming offer
  // A renewal after use that failed is tried again after otp_retry_first, the wait doubling
  // up to otp_retry_max, until one succeeds or the core stops.
  std::chrono::milliseconds otp_retry_first{1'000};
  std::chrono::milliseconds otp_retry_max{60'000};
  RendezvousTimings rendezvous;  // the rendezvous client's
  ConnectTimings connect;        // session set-up both ways, and the sessions it starts
  NatTimings nat;                // each NAT classification's
};

// The owner's answer to an approval request.
struct ApprovalAnswer {
  bool accept = false;
  std::optional<proto::Permissions> granted;  // none: the handshake decides
};

// One announced incoming connection waiting for the controller to arrive.
struct PendingOffer {
  std::chrono::steady_clock::time_point received_at;  // when IncomingConnection arrived
  std::optional<net::UdpEndpoint> relay_address;      // of the offer's path attempt
  // False at first; the offer's path attempt stops when it turns true or closes. Cancelling
  // the offer sets it true; dropping an unclaimed entry closes it.
  std::shared_ptr<net::WatchSender<bool>> stop;
  net::PublicKey controller_key{};
  uint64_t controller_device_id = 0;
  proto::DevicePlatform::Value controller_platform = proto::DevicePlatform::Unspecified;
  // Whatever holds the offer's router registration (its path attempt), released together
  // with the entry; registrations are owner-checked, so releasing a stale one cannot remove a
  // newer offer's. Null when the registration is kept elsewhere.
  std::shared_ptr<void> path_checks;
};

// The core's report to the bridge, on one unbounded channel.
struct EngineEvent {
  struct Status {
    RendezvousStatus status;
  };
  struct IncomingRequest {
    SessionId session_id{};
    uint64_t controller_id = 0;
    std::string controller_name;
    proto::DevicePlatform::Value platform = proto::DevicePlatform::Unspecified;
    proto::Permissions requested;
    std::string sas;
    std::chrono::milliseconds expires_in{0};
  };
  struct IncomingWithdrawn {
    SessionId session_id{};
  };
  struct AwaitingApproval {
    SessionId session_id{};
    std::string sas;
  };
  struct SessionStarted {
    SessionSnapshot snapshot;
  };
  struct SessionEnded {
    SessionId session_id{};
    proto::SessionEndCode::Value reason = proto::SessionEndCode::Unspecified;
  };
  struct OneTimePasswordChanged {
    std::string text;
  };
  struct ServerNotice {
    proto::ServerNotice notice;
  };

  std::variant<Status, IncomingRequest, IncomingWithdrawn, AwaitingApproval, SessionStarted,
               SessionEnded, OneTimePasswordChanged, ServerNotice>
      value;
};

// Makes a one-time password text (the system random generator).
using OneTimePasswordMaker = std::function<velm::expected<std::string, net::CryptoError>()>;
// Stretches a password into the credential of a slot; blocking.
using PasswordCredentialMaker = std::function<velm::expected<PasswordCredential, AuthError>(
    std::string_view password, uint32_t slot)>;

struct CoreShared : std::enable_shared_from_this<CoreShared> {
  // Empty maps, no registration, stop flag false, NAT mapping Unspecified, no credentials, an
  // empty limiter; socket, endpoint, router and identity unset (start_core sets them before
  // the state is shared).
  CoreShared(CoreConfig config, CoreTimings timings, std::filesystem::path state_dir,
             asio::any_io_executor executor, asio::any_io_executor blocking,
             net::UnboundedSender<EngineEvent> events,
             net::UnboundedSender<proto::ClientMessage> outbox);
  CoreShared(const CoreShared&) = delete;
  CoreShared& operator=(const CoreShared&) = delete;

  const CoreConfig config;
  const CoreTimings timings;
  const std::filesystem::path state_dir;  // as ensure_state_dir returned it

  asio::any_io_executor executor;  // the core runtime: every core task runs here
  asio::any_io_executor blocking;  // the blocking pool: password stretching and its saves

  // Null or empty where a test runs handshakes over in-memory connections.
  std::shared_ptr<DemuxSocket> socket;
  std::optional<net::QuicEndpoint> endpoint;
  std::shared_ptr<DatagramRouter> router;
  std::shared_ptr<const net::IdentityKey> identity;

  // Both channels take items from any thread without waiting; a closed one drops them.
  net::UnboundedSender<EngineEvent> events;
  net::UnboundedSender<proto::ClientMessage> outbox;

  // Present only while registered; set and cleared by the rendezvous client.
  std::shared_ptr<RegistrationWatch> registration;
  // False until shutdown sets it true, once; stops the rendezvous client and OTP retries.
  std::shared_ptr<net::WatchSender<bool>> stop_flag;
  std::shared_ptr<NatMappingSlot> nat_mapping;

  OwnedMap<uint64_t, net::OneshotSender<proto::ConnectResponse>> connect_waiters;
  OwnedMap<uint64_t, net::OneshotSender<std::vector<proto::DevicePresence>>> presence_waiters;
  OwnedMap<SessionId, PendingOffer, SessionIdHash> pending_offers;
  OwnedMap<SessionId, net::OneshotSender<ApprovalAnswer>, SessionIdHash> pending_approvals;
  OwnedMap<SessionId, std::shared_ptr<SessionHandle>, SessionIdHash> session_registry;

  Guarded<Credentials> credentials;
  Guarded<AttemptLimiter> limiter;
  // Every save of the permanent password goes through it together with its change of
  // credentials.permanent, so the file and memory always name the same credential.
  PermanentPasswordWriter permanent_password_writer;

  // How one-time passwords are made and stretched; set before the state is shared (tests
  // replace them to make renewals fail or slow).
  OneTimePasswordMaker generate_password = generate_one_time_password;
  PasswordCredentialMaker make_credential = make_password_credential;
};

// A CoreShared together with the receiving ends of its two channels.
struct CoreWithChannels {
  std::shared_ptr<CoreShared> shared;
  net::UnboundedReceiver<EngineEvent> events;
  net::UnboundedReceiver<proto::ClientMessage> outbox;
};

// A CoreShared without socket, endpoint, router or identity, for tests that drive the core's
// operations directly. `state_dir` is config.data_dir as given.
CoreWithChannels make_test_core_shared(const asio::any_io_executor& executor,
                                       const asio::any_io_executor& blocking, CoreConfig config,
                                       CoreTimings timings = {});

// Puts the event on `events` without waiting; dropped when the receiver is gone.
void emit_event(const CoreShared& core, EngineEvent event);
// As emit_event, but the receiver is woken only when the returned wake-up is released: for an
// event queued under a lock of the caller's together with the state it announces.
[[nodiscard]] net::DeferredWake queue_event(const CoreShared& core, EngineEvent event);
// Puts the message on the rendezvous outbox without waiting; dropped when the client is gone.
void queue_client_message(const CoreShared& core, proto::ClientMessage message);

// The device ID of the current registration; none while not registered.
std::optional<uint64_t> registered_device_id(const CoreShared& core);
// As registered_device_id, but none when the ID fails the device-ID check.
std::optional<uint64_t> checked_device_id(const CoreShared& core);
// A copy of the current one-time password text; none while there is none.
std::optional<std::string> one_time_password_text(const CoreShared& core);
bool has_permanent_credential(const CoreShared& core);

// Hands the owner's answer to the handshake waiting under `session_id` and removes its entry
// either way. True only when the waiting handshake received it; false for an ID that is not
// 16 bytes, no pending approval, or a handshake that has gone.
bool answer_incoming_request(CoreShared& core, std::span<const uint8_t> session_id, bool accept,
                             std::optional<proto::Permissions> granted);

proto::NatMapping::Value current_nat_mapping(const CoreShared& core);

// A deep copy of a DeviceInfo.
proto::DeviceInfo clone_device_info(const proto::DeviceInfo& info);
// View always; every other permission only when both have it.
proto::Permissions merge_permissions(const proto::Permissions& a, const proto::Permissions& b);

}  // namespace velm::core
