#include "velm/proto/demux.hpp"

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "support/datagram_bytes.hpp"

namespace velm::proto {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing_support::concat;
using testing_support::hex;

const std::vector<uint8_t> kMagic = hex("01 56 4C 4D");

// A control datagram of `size` bytes: magic, kind, version, then zeros.
std::vector<uint8_t> datagram_of(size_t size, uint8_t kind = 1, uint8_t version = 1) {
  std::vector<uint8_t> out(size, 0);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = kind;
  out[5] = version;
  return out;
}

TEST(Demux, ClassifiesByFirstByteThenMagic) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    DatagramClass want;
  };
  const Case cases[] = {
      {"empty", {}, DatagramClass::Other},
      {"one byte 0x40", hex("40"), DatagramClass::Quic},
      {"one byte 0xff", hex("ff"), DatagramClass::Quic},
      {"QUIC long header", hex("c3 00 00 00 01 08"), DatagramClass::Quic},
      {"first byte 0x3f", hex("3f 56 4c 4d 01 01"), DatagramClass::Other},
      {"magic, 5 bytes", hex("01 56 4c 4d 01"), DatagramClass::Other},
      {"magic, 6 bytes", hex("01 56 4c 4d 01 01"), DatagramClass::Control},
      {"magic with an unknown kind is still control", hex("01 56 4c 4d 09 07"),
       DatagramClass::Control},
      {"magic off by one", hex("01 56 4c 4e 01 01"), DatagramClass::Other},
      {"over-long control datagram", datagram_of(1500), DatagramClass::Control},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_datagram(c.datagram), c.want) << c.name;
  }
}

TEST(Demux, HeaderChecksInOrder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<DemuxError> error;
    ControlKind kind = ControlKind::Transport;
  };
  auto no_magic = datagram_of(1201);
  no_magic[3] = 0;
  const Case cases[] = {
      {"6-byte header alone", datagram_of(6), {}, ControlKind::Transport},
      {"relay kind", datagram_of(40, 2), {}, ControlKind::Relay},
      {"1200 bytes", datagram_of(1200), {}, ControlKind::Transport},
      {"1201 bytes", datagram_of(1201), DemuxError::TooLarge(1201)},
      {"5 bytes with the magic", hex("01 56 4c 4d 01"), DemuxError::NotControl()},
      {"empty", {}, DemuxError::NotControl()},
      {"no magic wins over the length", no_magic, DemuxError::NotControl()},
      {"too large wins over the kind", datagram_of(1300, 9), DemuxError::TooLarge(1300)},
      {"kind 3", hex("01 56 4c 4d 03 01"), DemuxError::UnknownKind(3)},
      {"kind 0 with version 2: kind first", hex("01 56 4c 4d 00 02"), DemuxError::UnknownKind(0)},
      {"version 2", hex("01 56 4c 4d 01 02"), DemuxError::UnsupportedVersion(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = parse_control_header(c.datagram);
    if (c.error) {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->kind, c.kind);
    EXPECT_EQ(header->body.size(), c.datagram.size() - 6);
    EXPECT_EQ(header->body.data(), c.datagram.data() + 6);
  }
}

TEST(Demux, TypedDecoders) {
  // Field 9 (unknown, skipped) before a ConnectivityCheck with transaction_id 5.
  const auto check_after_unknown = concat({datagram_of(6), hex("48 01  0a 02 18 05")});
  const auto transport = decode_transport_datagram(check_after_unknown);
  ASSERT_TRUE(transport.has_value());
  ASSERT_EQ(transport->kind_case(), TransportPacket::kConnectivityCheck);
  EXPECT_EQ(transport->connectivitycheck().transaction_id(), 5u);

  const auto bare = decode_transport_datagram(hex("01 56 4c 4d 01 01"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->kind_case(), TransportPacket::KIND_NOT_SET);

  // A repeated oneof member merges; another member replaces it.
  const auto merged =
      decode_relay_datagram(concat({datagram_of(6, 2), hex("1a 02 08 07  1a 02 10 09")}));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->relayping().nonce(), 7u);
  EXPECT_EQ(merged->relayping().sent_us(), 9u);
  const auto replaced =
      decode_relay_datagram(concat({datagram_of(6, 2), hex("1a 02 08 07  22 02 18 2a")}));
  ASSERT_TRUE(replaced.has_value());
  ASSERT_EQ(replaced->kind_case(), RelayPacket::kRelayPong);
  EXPECT_EQ(replaced->relaypong().load_permille(), 42u);

  EXPECT_EQ(decode_transport_datagram(hex("01 56 4c 4d 02 01")).error(),
            DemuxError::WrongKind(ControlKind::Transport, ControlKind::Relay));
  EXPECT_EQ(decode_relay_datagram(hex("01 56 4c 4d 01 01")).error(),
            DemuxError::WrongKind(ControlKind::Relay, ControlKind::Transport));
  EXPECT_EQ(decode_relay_datagram(hex("01 56 4c 4d 02 05")).error(),
            DemuxError::UnsupportedVersion(5));
  EXPECT_EQ(decode_relay_datagram(datagram_of(1201, 2)).error(), DemuxError::TooLarge(1201));
}

TEST(Demux, DecodeErrorNamesThePathOutToThePacket) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool relay;
    std::string text;
  };
  const Case cases[] = {
      {"session_id as a varint", hex("0a 02 08 01"), false,
       "failed to decode Protobuf message: ConnectivityCheck.session_id: TransportPacket.kind: "
       "wrong wire type 0 (expected 2)"},
      {"observed address runs past its message", hex("12 04 22 05 0a 01"), false,
       "failed to decode Protobuf message: ConnectivityCheckResponse.observed_address: "
       "TransportPacket.kind: data runs past the end of the input or of the enclosing message"},
      {"field 0 inside a relay bind", hex("0a 02 00 00"), true,
       "failed to decode Protobuf message: RelayPacket.kind: invalid field number 0"},
      {"wire type 7 at the top", hex("0f"), true,
       "failed to decode Protobuf message: invalid wire type 7"},
      {"truncated varint", hex("1a 02 08 80"), true,
       "failed to decode Protobuf message: RelayPing.nonce: RelayPacket.kind: "
       "data runs past the end of the input or of the enclosing message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto datagram = concat({datagram_of(6, c.relay ? 2 : 1), c.body});
    const DemuxError error = c.relay ? decode_relay_datagram(datagram).error()
                                     : decode_transport_datagram(datagram).error();
    ASSERT_EQ(error.kind(), DemuxError::Kind::Decode);
    EXPECT_EQ(error.decode().message(), c.text);
  }
}

TEST(Demux, EncodesACheckThatFitsItsBuffer) {
  TransportPacket packet;
  auto* check = packet.mutable_connectivitycheck();
  check->set_session_id(std::string(16, '\x11'));
  check->set_sender_role(PeerRole::Controlled);
  check->set_transaction_id(0x01020304);
  check->set_sent_us(1'000'000);
  check->set_mac(std::string(16, '\x22'));
  check->set_padding(std::string(24, '\0'));

  std::vector<uint8_t> out(kTransportDatagramBufferSize, 0xAA);
  const auto written = encode_transport_datagram(packet, out);
  ASSERT_TRUE(written.has_value());
  const auto want = concat({hex("01 56 4c 4d 01 01  0a 49"),               // header, member 1
                            hex("0a 10"), std::vector<uint8_t>(16, 0x11),  // session_id
                            hex("10 02  18 84 86 88 08  20 c0 84 3d"),     // role, txn, sent
                            hex("2a 10"), std::vector<uint8_t>(16, 0x22),  // mac
                            hex("32 18"), std::vector<uint8_t>(24, 0x00)});
  ASSERT_EQ(*written, want.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + *written), want);
  EXPECT_EQ(out[*written], 0xAA);  // nothing past the datagram
  EXPECT_EQ(encoded_len_transport_packet(packet) + 6, want.size());
  EXPECT_EQ(classify_datagram(want), DatagramClass::Control);

  const auto decoded = decode_transport_datagram(want);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded, packet));

  std::vector<uint8_t> header_only(6);
  EXPECT_EQ(encode_transport_datagram(TransportPacket(), header_only), size_t{6});
  EXPECT_EQ(header_only, hex("01 56 4c 4d 01 01"));
}

// NAT probes whose token makes the body exactly `body` bytes long.
TransportPacket probe_with_body(size_t body) {
  TransportPacket packet;
  for (size_t token = 0;; ++token) {
    packet.mutable_natprobe()->set_token(std::string(token, 't'));
    if (encoded_len_transport_packet(packet) == body) return packet;
    if (encoded_len_transport_packet(packet) > body) ADD_FAILURE() << "no token gives " << body;
    if (encoded_len_transport_packet(packet) > body) return packet;
  }
}

TEST(Demux, EncodeLimits) {
  struct Case {
    size_t body;
    size_t buffer;
    std::optional<DemuxError> error;
  };
  const Case cases[] = {
      {250, 256, std::nullopt},
      {251, 256, DemuxError::OutputTooSmall(257, 256)},
      {1194, 1200, std::nullopt},
      {1195, 1200, DemuxError::TooLarge(1201)},
      {1195, 4096, DemuxError::TooLarge(1201)},  // the size limit, whatever the buffer
      {1000, 256, DemuxError::OutputTooSmall(1006, 256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.body << " body bytes into " << c.buffer);
    const TransportPacket packet = probe_with_body(c.body);
    std::vector<uint8_t> out(c.buffer, 0xAA);
    const auto written = encode_transport_datagram(packet, out);
    if (c.error) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), *c.error);
      EXPECT_EQ(out, std::vector<uint8_t>(c.buffer, 0xAA));
      continue;
    }
    ASSERT_EQ(written, c.body + 6);
    const auto decoded = decode_transport_datagram(std::span(out).first(*written));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->natprobe().token(), packet.natprobe().token());
  }
}

TEST(Demux, RelayBindRoundTrips) {
  RelayPacket packet;
  auto* bind = packet.mutable_relaybind();
  bind->mutable_token()->set_token("opaque token");
  bind->mutable_token()->set_signature(std::string(64, '\x5a'));
  bind->set_role(PeerRole::Controller);
  bind->set_nonce(0xFFFFFFFFFFFFFFFF);

  std::vector<uint8_t> out(kRelayDatagramBufferSize);
  const auto written = encode_relay_datagram(packet, out);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 7), hex("01 56 4c 4d 02 01 0a"));
  const auto decoded = decode_relay_datagram(std::span(out).first(*written));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded, packet));
}

}  // namespace
}  // namespace velm::proto
