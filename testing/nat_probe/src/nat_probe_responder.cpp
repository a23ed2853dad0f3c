#include "velm/testing/nat_probe_responder.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"

namespace velm::testing {

std::optional<std::vector<uint8_t>> answer_nat_probe(std::span<const uint8_t> datagram,
                                                     const UdpEndpoint& source,
                                                     std::string_view token) {
  auto packet = proto::decode_transport_datagram(datagram);
  if (!packet || !packet->has_natprobe()) return std::nullopt;
  const proto::NatProbe& probe = packet->natprobe();
  if (!token.empty() && probe.token() != token) return std::nullopt;

  proto::TransportPacket answer;
  proto::NatProbeResponse& response = *answer.mutable_natproberesponse();
  response.set_transaction_id(probe.transaction_id());
  *response.mutable_observed_address() = net::ip_to_bytes(source);
  std::array<uint8_t, proto::kTransportDatagramBufferSize> buffer{};
  const auto length = proto::encode_transport_datagram(answer, buffer);
  if (!length) return std::nullopt;
  return std::vector<uint8_t>(buffer.begin(),
                              buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

std::optional<UdpEndpoint> parse_udp_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() ||
      port > 65535) {
    return std::nullopt;
  }
  std::error_code parse_error;
  const asio::ip::address address = asio::ip::make_address(std::string(host), parse_error);
  if (parse_error) return std::nullopt;
  return UdpEndpoint(address, static_cast<uint16_t>(port));
}

std::string endpoint_text(const UdpEndpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct NatProbeResponder::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand;
  std::vector<asio::ip::udp::socket> sockets;  // used on `strand` only once serving
  std::string token;
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> ignored{0};
};

namespace {

// Errors that concern an earlier answer (an ICMP error for it) or a passing shortage; any
// other receive error means the socket is gone.
bool transient(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

asio::awaitable<void> serve(std::shared_ptr<NatProbeResponder::State> state, std::size_t index) {
  using asio::experimental::as_tuple;
  asio::ip::udp::socket& socket = state->sockets[index];
  // Larger than any control datagram, so an oversized one is seen whole and refused.
  std::vector<uint8_t> buffer(2048);
  for (;;) {
    UdpEndpoint from;
    const auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                            as_tuple(asio::use_awaitable));
    if (ec && !transient(ec)) co_return;
    if (ec) continue;
    const auto answer = answer_nat_probe(std::span(buffer.data(), n), from, state->token);
    if (!answer) {
      ++state->ignored;
      continue;
    }
    const auto [send_error, sent] =
        co_await socket.async_send_to(asio::buffer(*answer), from, as_tuple(asio::use_awaitable));
    if (send_error == asio::error::operation_aborted) co_return;
    if (send_error || sent != answer->size()) {
      ++state->ignored;
    } else {
      ++state->answered;
    }
  }
}

}  // namespace

velm::expected<std::unique_ptr<NatProbeResponder>, std::error_code> NatProbeResponder::start(
    const asio::any_io_executor& executor, Options options) {
  auto state = std::make_shared<State>(executor);
  state->token = std::move(options.token);
  std::vector<UdpEndpoint> local;
  for (const UdpEndpoint& address : options.listen) {
    asio::ip::udp::socket socket(state->strand);
    std::error_code ec;
    if (socket.open(address.protocol(), ec); ec) return velm::unexpected(ec);
    if (address.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (ec) return velm::unexpected(ec);
    if (socket.bind(address, ec); ec) return velm::unexpected(ec);
    local.push_back(socket.local_endpoint(ec));
    if (ec) return velm::unexpected(ec);
    state->sockets.push_back(std::move(socket));
  }
  for (std::size_t i = 0; i < state->sockets.size(); ++i) {
    asio::co_spawn(state->strand, serve(state, i), asio::detached);
  }
  return std::make_unique<NatProbeResponder>(std::move(state), std::move(local));
}

NatProbeResponder::~NatProbeResponder() { stop(); }

uint64_t NatProbeResponder::answered() const { return state_->answered.load(); }
uint64_t NatProbeResponder::ignored() const { return state_->ignored.load(); }

void NatProbeResponder::stop() {
  asio::post(state_->strand, [state = state_] {
    for (auto& socket : state->sockets) {
      std::error_code ignored_error;
      socket.close(ignored_error);
    }
  });
}

}  // namespace velm::testing
