// Both session handshakes over a real QUIC connection between two endpoints on 127.0.0.1:
// the owner's approval and the password way, with the verification code both users see.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/core/session/handshake_controlled.hpp"
#include "velm/core/session/handshake_controller.hpp"
#include "velm/core/session/session_connection.hpp"
#include "velm/core/session/session_connection_binding.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/tls_config.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLimit{30};
constexpr uint64_t kControllerDeviceId = 123'456'789;
constexpr SessionId kSessionId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class QuicHandshake : public ::testing::Test {
 protected:
  QuicHandshake() {
    const net::UdpEndpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    controlled_socket = net::UdpPacketSocket::bind(runtime.get_executor(), loopback).value();
    controller_socket = net::UdpPacketSocket::bind(runtime.get_executor(), loopback).value();

    auto server_tls = net::server_tls_config(
        *controlled.shared->identity, {"velm-session/1"},
        net::ClientCertMode::required(
            net::PeerKeyPolicy::pinned(controller.shared->identity->public_key())));
    auto server = net::quic_server_config(server_tls.value(), net::kSessionKeepAlive,
                                          net::kSessionIdleTimeout);
    controlled_endpoint = net::QuicEndpoint::open(runtime.get_executor(), controlled_socket,
                                                  net::base_transport_config(), server.value())
                              .value();
    controller_endpoint = net::QuicEndpoint::open(runtime.get_executor(), controller_socket,
                                                  net::base_transport_config(), std::nullopt)
                              .value();
    auto client_tls = net::client_tls_config(
        net::PeerKeyPolicy::pinned(controlled.shared->identity->public_key()),
        controller.shared->identity.get(), {"velm-session/1"});
    client = net::quic_client_config(client_tls.value(), net::kSessionKeepAlive,
                                     net::kSessionIdleTimeout)
                 .value();
  }

  ~QuicHandshake() override {
    for (auto* endpoint : {&controlled_endpoint, &controller_endpoint}) {
      if (*endpoint)
        run([](net::QuicEndpoint e) -> asio::awaitable<bool> {
          co_await e.stop();
          co_return true;
        }(**endpoint));
      endpoint->reset();
    }
    for (const auto& core : {controlled.shared, controller.shared}) core->stop_flag->send(true);
    controlled.shared.reset();
    controller.shared.reset();
    runtime.stop();
    blocking.stop();
    runtime.join();
    blocking.join();
  }

  CoreWithChannels make_core() {
    CoreConfig config;
    config.allowed_permissions = default_allowed_permissions();
    config.device_info.set_device_name("loopback device");
    auto core =
        make_test_core_shared(runtime.get_executor(), blocking.get_executor(), std::move(config));
    core.shared->identity =
        std::make_shared<const net::IdentityKey>(net::generate_identity().value());
    return core;
  }

  struct Connected {
    net::QuicConnection controller_side;
    net::QuicConnection controlled_side;
  };

  asio::awaitable<std::optional<Connected>> connect() {
    auto connecting = controller_endpoint->connect(
        *client, controlled_socket->local_address().value(), net::kPeerName);
    if (!connecting) co_return std::nullopt;
    auto incoming = co_await controlled_endpoint->accept();
    if (!incoming) co_return std::nullopt;
    auto accepted = incoming->established();
    auto outgoing = co_await connecting->established();
    auto established = co_await std::move(accepted);
    if (!outgoing || !established) co_return std::nullopt;
    co_return Connected{std::move(*outgoing), std::move(*established)};
  }

  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return asio::co_spawn(asio::make_strand(runtime), wrapped(std::move(task)), asio::use_future);
  }

  template <class T>
  static T wait(std::future<std::optional<T>> future) {
    if (future.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return std::move(*future.get());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return wait(spawn(std::move(task)));
  }

  std::optional<EngineEvent> next_event(net::UnboundedReceiver<EngineEvent>& events) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto event = events.try_receive()) return event;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  IncomingController incoming() const {
    return IncomingController{controller.shared->identity->public_key(), kControllerDeviceId,
                              proto::DevicePlatform::Linux, asio::ip::make_address_v4("127.0.0.1")};
  }

  OutgoingSession outgoing(std::optional<std::string> password) const {
    proto::Permissions requested;
    requested.set_control(true);
    return OutgoingSession{kSessionId, controlled.shared->identity->public_key(),
                           kControllerDeviceId, std::move(password), requested};
  }

  asio::thread_pool runtime{4};
  asio::thread_pool blocking{2};
  CoreWithChannels controlled{make_core()};
  CoreWithChannels controller{make_core()};
  std::shared_ptr<net::UdpPacketSocket> controlled_socket;
  std::shared_ptr<net::UdpPacketSocket> controller_socket;
  std::optional<net::QuicEndpoint> controlled_endpoint;
  std::optional<net::QuicEndpoint> controller_endpoint;
  std::optional<net::QuicClientConfig> client;
};

TEST_F(QuicHandshake, ApprovedSessionShowsTheSameCodeOnBothSides) {
  auto connected = run(connect());
  ASSERT_TRUE(connected.has_value());
  auto controlled_connection = make_quic_session_connection(connected->controlled_side);
  auto controller_connection = make_quic_session_connection(connected->controller_side);

  auto admitted =
      spawn(handshake_controlled(controlled.shared, controlled_connection, incoming(), kSessionId));
  auto admitting =
      spawn(handshake_controller(controller.shared, controller_connection, outgoing(std::nullopt)));
  auto request_event = next_event(controlled.events);
  ASSERT_TRUE(request_event.has_value());
  const auto* request = std::get_if<EngineEvent::IncomingRequest>(&request_event->value);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(answer_incoming_request(*controlled.shared, kSessionId, true, std::nullopt));
  auto controlled_result = wait(std::move(admitted));
  auto controller_result = wait(std::move(admitting));

  ASSERT_TRUE(controlled_result.has_value()) << controlled_result.error().debug();
  ASSERT_TRUE(controller_result.has_value()) << controller_result.error().debug();
  auto awaiting_event = next_event(controller.events);
  ASSERT_TRUE(awaiting_event.has_value());
  const auto* awaiting = std::get_if<EngineEvent::AwaitingApproval>(&awaiting_event->value);
  ASSERT_NE(awaiting, nullptr);
  EXPECT_EQ(request->sas.size(), 7u);
  EXPECT_EQ(request->sas, controller_result->sas);
  EXPECT_EQ(awaiting->sas, controller_result->sas);
  EXPECT_EQ(
      run(compute_sas_text(*make_quic_session_connection(connected->controller_side))).value(),
      controller_result->sas);
  EXPECT_EQ(controlled_result->permissions.SerializeAsString(),
            controller_result->permissions.SerializeAsString());
  EXPECT_TRUE(controller_result->permissions.control());
  EXPECT_EQ(controlled_result->peer_info.device_name(), "loopback device");
}

TEST_F(QuicHandshake, PermanentPasswordOpensTheSession) {
  const std::string password = "loopback password";
  controlled.shared->credentials.lock()->permanent =
      make_password_credential(password, kPermanentSlot).value();
  auto connected = run(connect());
  ASSERT_TRUE(connected.has_value());

  auto admitted = spawn(handshake_controlled(
      controlled.shared, make_quic_session_connection(connected->controlled_side), incoming(),
      kSessionId));
  auto admitting = spawn(handshake_controller(
      controller.shared, make_quic_session_connection(connected->controller_side),
      outgoing(password)));
  auto controlled_result = wait(std::move(admitted));
  auto controller_result = wait(std::move(admitting));

  ASSERT_TRUE(controlled_result.has_value()) << controlled_result.error().debug();
  ASSERT_TRUE(controller_result.has_value()) << controller_result.error().debug();
  EXPECT_TRUE(controlled_result->by_password);
  EXPECT_EQ(
      run(compute_sas_text(*make_quic_session_connection(connected->controlled_side))).value(),
      controller_result->sas);
  EXPECT_FALSE(connected->controlled_side.close_reason().has_value());
}

}  // namespace
}  // namespace velm::core
