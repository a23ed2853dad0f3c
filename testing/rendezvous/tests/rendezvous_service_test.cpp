// The test rendezvous service itself, driven by the core's rendezvous client on 127.0.0.1: its
// lifetime, the brokering of connects and presence, and the knobs tests turn.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rendezvous_client_fixture.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/proto/rendezvous_messages.hpp"
#include "velm/testing/rendezvous_service.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = RendezvousStatus::Kind;
using testing::AnsweringDevice;
using testing::kLimit;
using velm::testing::RendezvousService;
using RendezvousServiceTest = testing::RendezvousClientTest;

TEST_F(RendezvousServiceTest, TheServiceEndsByItselfAfterItsLifetime) {
  velm::testing::RendezvousServiceOptions options;
  options.lifetime = 50ms;
  auto short_lived = RendezvousService::start(pool.get_executor(), options);
  ASSERT_TRUE(short_lived);
  EXPECT_TRUE((*short_lived)->wait_until([&] { return (*short_lived)->stopped(); }, kLimit));
}

TEST_F(RendezvousServiceTest, ServiceBrokersConnectsAndAnswersPresence) {
  proto::RelayEndpoint relay;
  relay.set_relay_id("relay-1");
  *relay.mutable_udp_address() =
      net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 9));
  service->configure([&](auto& k) { k.session_relay = relay; });

  // The target device.
  AnsweringDevice target(*this);
  const std::optional<uint64_t> online_target = wait_online(target.public_key());
  ASSERT_TRUE(online_target) << "the answering device did not come online";
  const uint64_t target_id = *online_target;

  start_client();
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);
  const uint64_t own_id = online->device_id;

  const proto::Permissions control = [] {
    proto::Permissions p;
    p.set_view(true);
    p.set_control(true);
    return p;
  }();
  const std::vector<proto::Candidate> own_candidates(1);
  outbox->send(proto::make_client_message(proto::make_connect_request(
      11, target_id, own_candidates, proto::NatMapping::Unspecified, false, control)));
  outbox->send(proto::make_client_message(proto::make_connect_request(
      12, 999'999'999'0, {}, proto::NatMapping::Unspecified, false, control)));
  outbox->send(proto::make_client_message(
      proto::make_connect_request(13, own_id, {}, proto::NatMapping::Unspecified, false, control)));
  const uint64_t asked[] = {target_id, 100'000'006};
  outbox->send(proto::make_client_message(proto::make_presence_query(21, asked)));

  auto answers = [&] {
    std::lock_guard lock(mutex);
    std::map<uint64_t, proto::ServerMessage> by_id;
    for (const auto& m : handled) {
      if (m.has_connectresponse()) by_id[m.connectresponse().request_id()] = m;
      if (m.has_presenceresult()) by_id[m.presenceresult().query_id()] = m;
    }
    return by_id;
  };
  ASSERT_TRUE(service->wait_until([&] { return answers().size() == 4; }, kLimit));
  const auto by_id = answers();

  // The offer: the target's key, its answer's candidates plus where the service saw it, a
  // relay with a token the service signed, and the check key the target got too.
  const proto::ConnectResponse& response = by_id.at(11).connectresponse();
  auto checked = proto::read_connect_response(response);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(
      std::equal(checked->peer_key.begin(), checked->peer_key.end(), target.public_key().begin()));
  const proto::PeerOffer& offer = *checked->offer;
  ASSERT_EQ(offer.peer_candidates_size(), 2);
  EXPECT_EQ(offer.peer_candidates(0).address().port(), 4444u);
  EXPECT_EQ(offer.peer_candidates(1).kind(), proto::CandidateKind::ServerReflexive);
  EXPECT_EQ(offer.peer_candidates(1).address().port(), socket->demux_local_addr()->port());
  ASSERT_TRUE(offer.has_relay());
  EXPECT_EQ(offer.relay().endpoint().relay_id(), "relay-1");
  const std::string& token = offer.relay().token().token();
  const std::string& signature = offer.relay().token().signature();
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(net::verify_signature(
      service->public_key(),
      net::ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()),
      std::span<const uint8_t, 64>(reinterpret_cast<const uint8_t*>(signature.data()), 64)));
  EXPECT_EQ(offer.check_key().size(), 32u);

  const auto announced = target.announced();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].session_id(), offer.session_id());
  EXPECT_EQ(announced[0].controller_device_id(), own_id);
  EXPECT_EQ(announced[0].check_key(), offer.check_key());
  EXPECT_EQ(announced[0].controller_key().ed25519(),
            std::string(identity->public_key().begin(), identity->public_key().end()));
  EXPECT_EQ(announced[0].controller_candidates_size(), 2);
  EXPECT_EQ(announced[0].purpose(), proto::SessionPurpose::RemoteControl);

  EXPECT_EQ(by_id.at(12).connectresponse().error().reason(),
            proto::ConnectErrorReason::TargetNotFound);
  EXPECT_EQ(by_id.at(13).connectresponse().error().reason(),
            proto::ConnectErrorReason::SelfConnect);
  const proto::PresenceResult& presence = by_id.at(21).presenceresult();
  ASSERT_EQ(presence.devices_size(), 2);
  EXPECT_EQ(presence.devices(0).state(), proto::PresenceState::Online);
  EXPECT_EQ(presence.devices(1).state(), proto::PresenceState::Offline);
}

TEST_F(RendezvousServiceTest, ServiceKnobsForLateAndMalformedOffers) {
  AnsweringDevice target(*this);
  const std::optional<uint64_t> online_target = wait_online(target.public_key());
  ASSERT_TRUE(online_target) << "the answering device did not come online";
  const uint64_t target_id = *online_target;
  start_client();
  ASSERT_TRUE(wait_for_kind(Kind::Online));

  auto response_to = [&](uint64_t request_id) -> std::optional<proto::ConnectResponse> {
    std::lock_guard lock(mutex);
    for (const auto& m : handled) {
      if (m.has_connectresponse() && m.connectresponse().request_id() == request_id) {
        return m.connectresponse();
      }
    }
    return std::nullopt;
  };
  const proto::Permissions view;

  service->configure([](auto& k) { k.malformed_offer = true; });
  outbox->send(proto::make_client_message(
      proto::make_connect_request(31, target_id, {}, proto::NatMapping::Unspecified, true, view)));
  ASSERT_TRUE(service->wait_until([&] { return response_to(31).has_value(); }, kLimit));
  const auto malformed = proto::read_connect_response(*response_to(31));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, proto::ConnectAnswerError::Kind::BadSessionId);

  service->configure([](auto& k) {
    k.malformed_offer = false;
    k.answer_delay = 300ms;
  });
  const auto sent = Clock::now();
  outbox->send(proto::make_client_message(
      proto::make_connect_request(32, target_id, {}, proto::NatMapping::Unspecified, true, view)));
  ASSERT_TRUE(service->wait_until([&] { return response_to(32).has_value(); }, kLimit));
  EXPECT_GE(Clock::now() - sent, 300ms);
  EXPECT_TRUE(proto::read_connect_response(*response_to(32)));
}

TEST_F(RendezvousServiceTest, ServiceKnobsForBrokeringFailures) {
  start_client();
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);
  const proto::Permissions view;
  struct Case {
    const char* name;
    std::function<void(velm::testing::RendezvousKnobs&)> knob;
    std::optional<proto::ConnectErrorReason::Value> expected;  // none: no answer at all
  };
  const Case cases[] = {
      {"refused", [](auto& k) { k.connect_error = proto::ConnectErrorReason::RateLimited; },
       proto::ConnectErrorReason::RateLimited},
      {"silent", [](auto& k) { k.connect_silent = true; }, std::nullopt},
  };
  uint64_t request_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->configure([&](auto& k) {
      k = {};
      c.knob(k);
    });
    ++request_id;
    outbox->send(proto::make_client_message(proto::make_connect_request(
        request_id, 100'000'006, {}, proto::NatMapping::Unspecified, true, view)));
    auto answer = [&]() -> std::optional<proto::ConnectResponse> {
      std::lock_guard lock(mutex);
      for (const auto& m : handled) {
        if (m.has_connectresponse() && m.connectresponse().request_id() == request_id) {
          return m.connectresponse();
        }
      }
      return std::nullopt;
    };
    const bool answered =
        service->wait_until([&] { return answer().has_value(); }, c.expected ? kLimit : 200ms);
    ASSERT_EQ(answered, c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(answer()->error().reason(), *c.expected);
    }
    ASSERT_TRUE(service->wait_until(
        [&] {
          for (const auto& m : received(proto::ClientMessage::kConnectRequest)) {
            if (m.connectrequest().request_id() == request_id) return true;
          }
          return false;
        },
        kLimit));
  }
}

}  // namespace
}  // namespace velm::core
