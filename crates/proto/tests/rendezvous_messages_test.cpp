#include "velm/proto/rendezvous_messages.hpp"

#include <climits>
#include <functional>
#include <numeric>

#include <gtest/gtest.h>

#include "hex_bytes.hpp"
#include "velm/proto/codec.hpp"

namespace velm::proto {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

Candidate host_candidate() {
  Candidate candidate;
  candidate.set_kind(CandidateKind::Host);
  candidate.set_priority(1);
  return candidate;
}

Permissions view_only() {
  Permissions permissions;
  permissions.set_view(true);
  return permissions;
}

TEST(RendezvousEncoding, GoldenVectors) {
  const Candidate candidates[] = {host_candidate()};
  const uint64_t ids[] = {1, 300};
  Permissions control = view_only();
  control.set_control(true);
  struct Case {
    const char* name;
    std::function<google::protobuf::Message*()> build;
    const char* bytes;
  };
  // Messages are built in the case so that each owns what it encodes.
  std::vector<std::unique_ptr<google::protobuf::Message>> keep;
  auto own = [&](auto message) {
    keep.push_back(std::make_unique<decltype(message)>(std::move(message)));
    return keep.back().get();
  };
  const Case cases[] = {
      {"Register without stored ID and with both flags false",
       [&] { return own(make_register(0, DeviceInfo(), candidates, false, false, "")); },
       "12 00 1A 04 08 01 18 01 22 00"},
      {"relay-only Register carries no candidates",
       [&] { return own(make_register(0, DeviceInfo(), candidates, true, true, "")); },
       "12 00 22 04 08 01 10 01"},
      {"relay-only view-only ConnectRequest",
       [&] {
         return own(make_connect_request(1, 2, candidates, NatMapping::None, true, view_only()));
       },
       "08 01 10 02 20 01 28 01 30 02"},
      {"ConnectRequest with control",
       [&] {
         return own(
             make_connect_request(1, 2, candidates, NatMapping::Unspecified, false, control));
       },
       "08 01 10 02 1A 04 08 01 18 01 30 01"},
      {"PresenceQuery without IDs", [&] { return own(make_presence_query(7, {})); }, "08 07"},
      {"PresenceQuery IDs packed", [&] { return own(make_presence_query(7, ids)); },
       "08 07 12 03 01 AC 02"},
      {"ClientMessage without member", [&] { return own(ClientMessage()); }, ""},
      {"ClientMessage ConnectFinished",
       [&] {
         ConnectFinished finished;
         finished.set_session_id(std::string(16, '\x11'));
         return own(make_client_message(std::move(finished)));
       },
       "3A 12 0A 10 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const google::protobuf::Message* message = c.build();
    EXPECT_EQ(to_hex(encode_to_vector(*message)), to_hex(hex(c.bytes)));
  }
}

TEST(RendezvousDecoding, ServerMessagesByTheMergeRules) {
  struct Case {
    const char* name;
    const char* bytes;
    std::function<void(const ServerMessage&)> check;
  };
  const Case cases[] = {
      {"Offer then Error: the later member wins", "22 06 12 00 1A 02 08 05",
       [](const ServerMessage& m) {
         ASSERT_EQ(m.kind_case(), ServerMessage::kConnectResponse);
         ASSERT_EQ(m.connectresponse().result_case(), ConnectResponse::kError);
         EXPECT_EQ(m.connectresponse().error().reason(), ConnectErrorReason::RateLimited);
       }},
      {"field 11 only: no member", "5A 00",
       [](const ServerMessage& m) { EXPECT_EQ(m.kind_case(), ServerMessage::KIND_NOT_SET); }},
      {"keepalive above 2^32 - 1 keeps its low 32 bits", "12 06 18 85 80 80 80 10",
       [](const ServerMessage& m) { EXPECT_EQ(m.registeraccepted().keepalive_interval_ms(), 5u); }},
      {"two LocalizedText entries in order", "52 0C 22 04 0A 02 65 6E 22 04 0A 02 61 72",
       [](const ServerMessage& m) {
         ASSERT_EQ(m.servernotice().message_size(), 2);
         EXPECT_EQ(m.servernotice().message(0).locale(), "en");
         EXPECT_EQ(m.servernotice().message(1).locale(), "ar");
       }},
      {"ConnectError reason 42 stays 42 on the wire", "22 04 1A 02 08 2A",
       [](const ServerMessage& m) {
         EXPECT_EQ(m.connectresponse().error().reason(), 42);
         EXPECT_EQ(read_connect_error_reason(m.connectresponse().error().reason()),
                   ConnectErrorReason::Unspecified);
       }},
      {"an action number this version does not know", "4A 04 08 09 2A 00",
       [](const ServerMessage& m) {
         EXPECT_EQ(m.operatorcommand().command_id(), 9u);
         EXPECT_EQ(m.operatorcommand().action_case(), OperatorCommand::ACTION_NOT_SET);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = decode<ServerMessage>(hex(c.bytes));
    ASSERT_TRUE(message) << message.error().message();
    c.check(*message);
  }
}

TEST(RendezvousDecoding, ErrorPathsNameTheMemberAndItsField) {
  struct Case {
    const char* name;
    const char* bytes;
    DecodeFailure failure;
    std::vector<DecodePathStep> path;
  };
  const Case cases[] = {
      {"field number 0 inside RegisterAccepted",
       "12 02 00 00",
       DecodeFailure::FieldNumberZero,
       {{"ServerMessage", "kind"}}},
      {"over-long varint in device_id",
       "12 0B 08 FF FF FF FF FF FF FF FF FF FF",
       DecodeFailure::InvalidVarint,
       {{"RegisterAccepted", "device_id"}, {"ServerMessage", "kind"}}},
      {"a length past the end inside the PublicKey of an offer",
       "22 06 12 04 12 02 0A 05",
       DecodeFailure::LengthPastEnd,
       {{"PublicKey", "key"},
        {"PeerOffer", "peer_key"},
        {"ConnectResponse", "result"},
        {"ServerMessage", "kind"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = decode<ServerMessage>(hex(c.bytes));
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().failure(), c.failure);
    EXPECT_EQ(message.error().path(), c.path);
  }
}

struct OfferParts {
  size_t session_id_len = 16;
  std::optional<size_t> key_len = 32;  // nullopt: no peer_key
  int32_t platform = DevicePlatform::Windows;
};

ConnectResponse offer(const OfferParts& parts) {
  ConnectResponse response;
  response.set_request_id(5);
  PeerOffer* o = response.mutable_offer();
  o->set_session_id(std::string(parts.session_id_len, '\x5A'));
  if (parts.key_len) o->mutable_peer_key()->set_ed25519(std::string(*parts.key_len, '\x4B'));
  o->set_peer_platform(static_cast<DevicePlatform::Value>(parts.platform));
  return response;
}

ConnectResponse refusal(int32_t reason, uint32_t retry_after_ms) {
  ConnectResponse response;
  response.mutable_error()->set_reason(static_cast<ConnectErrorReason::Value>(reason));
  response.mutable_error()->set_retry_after_ms(retry_after_ms);
  return response;
}

TEST(ConnectAnswerRules, RefusalsAndBrokenOffersEndTheConnect) {
  using K = ConnectAnswerError::Kind;
  ConnectResponse keyless_variant = offer({});
  keyless_variant.mutable_offer()->mutable_peer_key()->clear_key();
  struct Case {
    const char* name;
    ConnectResponse response;
    ConnectAnswerError error;
    const char* text;
  };
  const Case cases[] = {
      {"refused with a reason",
       refusal(ConnectErrorReason::TargetOffline, 1500),
       {K::Refused, ConnectErrorReason::TargetOffline, 1500},
       "refused by the service: TargetOffline"},
      {"reason 8 is the last member",
       refusal(8, 0),
       {K::Refused, ConnectErrorReason::VersionIncompatible, 0},
       "refused by the service: VersionIncompatible"},
      {"reason 9",
       refusal(9, 0),
       {K::Refused, ConnectErrorReason::Unspecified, 0},
       "refused by the service: Unspecified"},
      {"reason -1",
       refusal(-1, 0),
       {K::Refused, ConnectErrorReason::Unspecified, 0},
       "refused by the service: Unspecified"},
      {"reason INT32_MIN",
       refusal(INT32_MIN, 0),
       {K::Refused, ConnectErrorReason::Unspecified, 0},
       "refused by the service: Unspecified"},
      {"reason INT32_MAX",
       refusal(INT32_MAX, 0),
       {K::Refused, ConnectErrorReason::Unspecified, 0},
       "refused by the service: Unspecified"},
      {"15-byte session ID", offer({.session_id_len = 15}), {K::BadSessionId}, "bad session ID"},
      {"17-byte session ID", offer({.session_id_len = 17}), {K::BadSessionId}, "bad session ID"},
      {"31-byte key", offer({.key_len = 31}), {K::NoPeerKey}, "offer without a peer key"},
      {"no peer_key", offer({.key_len = std::nullopt}), {K::NoPeerKey}, "offer without a peer key"},
      {"PublicKey without a member", keyless_variant, {K::NoPeerKey}, "offer without a peer key"},
      {"no result", ConnectResponse(), {K::EmptyAnswer}, "empty answer from the service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_connect_response(c.response);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    EXPECT_EQ(read.error().message(), c.text);
  }
}

TEST(ConnectAnswerRules, AcceptedOfferClampsThePlatform) {
  struct Case {
    int32_t raw;
    DevicePlatform::Value read;
  };
  for (const Case& c :
       {Case{1, DevicePlatform::Windows}, Case{5, DevicePlatform::Ios},
        Case{6, DevicePlatform::Unspecified}, Case{-3, DevicePlatform::Unspecified}}) {
    SCOPED_TRACE(c.raw);
    const ConnectResponse response = offer({.platform = c.raw});
    auto read = read_connect_response(response);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->peer_platform, c.read);
    EXPECT_EQ(read->session_id[0], 0x5A);
    EXPECT_EQ(read->peer_key[31], 0x4B);
    EXPECT_EQ(read->offer, &response.offer());
  }
}

TEST(RendezvousRules, ClampsPresenceAndCapsTheQuery) {
  struct Case {
    int32_t raw;
    PresenceState::Value read;
  };
  for (const Case& c : {Case{0, PresenceState::Unspecified}, Case{2, PresenceState::Online},
                        Case{3, PresenceState::InSession}, Case{4, PresenceState::Unspecified},
                        Case{-1, PresenceState::Unspecified}}) {
    SCOPED_TRACE(c.raw);
    DevicePresence presence;
    presence.set_state(static_cast<PresenceState::Value>(c.raw));
    EXPECT_EQ(read_presence_state(presence), c.read);
  }

  std::vector<uint64_t> ids(300);
  std::iota(ids.begin(), ids.end(), 1000);
  for (size_t n : {size_t{0}, size_t{1}, size_t{256}, size_t{257}, size_t{300}}) {
    SCOPED_TRACE(n);
    const PresenceQuery query = make_presence_query(9, std::span(ids).first(n));
    ASSERT_EQ(query.device_ids_size(), static_cast<int>(std::min<size_t>(n, 256)));
    for (int i = 0; i < query.device_ids_size(); ++i) EXPECT_EQ(query.device_ids(i), ids[i]);
  }
}

TEST(SessionReportRules, FillsFiguresAndEndReasonByEvent) {
  using E = SessionReportEvent;
  const Bytes session_id(16, 0x42);
  const ConnectionFigures figures{.elapsed_ms = 61'000,
                                  .bytes_sent = 5'000'000'000,
                                  .bytes_received = 12,
                                  .rtt_us = 5'000'000'000};  // 5000 s
  struct Case {
    E event;
    bool figures;
    SessionEndCode::Value end_reason;
  };
  const Case cases[] = {
      {E::PathChosen, false, SessionEndCode::Unspecified},
      {E::Started, false, SessionEndCode::Unspecified},
      {E::AuthFailed, false, SessionEndCode::AuthFailed},
      {E::PathChanged, false, SessionEndCode::Unspecified},
      {E::Periodic, true, SessionEndCode::Unspecified},
      {E::Ended, true, SessionEndCode::NetworkLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.event));
    const SessionReport report =
        make_session_report(session_id, PeerRole::Controlled, c.event, PathKind::RelayUdp,
                            view_only(), figures, SessionEndCode::NetworkLost);
    EXPECT_EQ(report.session_id(), std::string(16, '\x42'));
    EXPECT_EQ(report.role(), 2);
    EXPECT_EQ(report.event(), static_cast<int32_t>(c.event));
    EXPECT_EQ(report.path(), PathKind::RelayUdp);
    EXPECT_TRUE(report.permissions().view());
    EXPECT_EQ(report.end_reason(), c.end_reason);
    EXPECT_EQ(report.elapsed_ms(), c.figures ? 61'000u : 0u);
    EXPECT_EQ(report.bytes_sent(), c.figures ? 5'000'000'000u : 0u);
    EXPECT_EQ(report.bytes_received(), c.figures ? 12u : 0u);
    EXPECT_EQ(report.rtt_us(), c.figures ? UINT32_MAX : 0u);
  }
  const SessionReport no_connection =
      make_session_report(session_id, PeerRole::Controller, E::Ended, PathKind::Unspecified,
                          Permissions(), std::nullopt, SessionEndCode::InternalError);
  EXPECT_EQ(no_connection.rtt_us(), 0u);
  EXPECT_EQ(no_connection.elapsed_ms(), 0u);
  EXPECT_EQ(no_connection.end_reason(), SessionEndCode::InternalError);
}

TEST(OperatorCommandRules, AnswersRepeatTheCommandWithTheirDetail) {
  struct Case {
    OperatorCommandResult result;
    bool success;
    const char* detail;
  };
  const Case cases[] = {
      {terminate_session_result(4, true), true, ""},
      {terminate_session_result(4, false), false, "no such session"},
      {sessions_ended_result(4, 2), true, "2 sessions ended"},
      {sessions_ended_result(4, 0), true, "0 sessions ended"},
      {unknown_command_result(4), false, "unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(c.result.command_id(), 4u);
    EXPECT_EQ(c.result.success(), c.success);
    EXPECT_EQ(c.result.detail(), c.detail);
  }
}

}  // namespace
}  // namespace velm::proto
