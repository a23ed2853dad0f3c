// velm-path-demo: one device of a session on the namespace topology. It binds the core's
// shared socket, learns its NAT-mapped address from a NAT-probe responder, swaps candidates,
// keys and session secrets with the other device through files in a folder, runs a path
// attempt, and opens a mutually pinned QUIC connection over the chosen path on which it echoes
// a megabyte. The controller chooses: the first verified answer to its checks gives a direct
// path, else a relay the attempt has bound.
//
// usage: velm-path-demo --role controller|controlled --dir DIR --probe ADDRESS:PORT
//                       [--token TOKEN] [--offer lan|mapped|none] [--allocation HEX]
//                       [--expect KIND]
//
// --offer lan gives the host candidates and the mapped address, mapped only the mapped address,
// none nothing. --allocation is a serialized RelayAllocation in hex (velm-test-relay prints
// them); both devices get the same one. Prints "ROLE: kind KIND route ROUTE" and
// "ROLE: echoed N bytes". Exits 0 when the echo came back whole (and the kind is KIND when
// --expect is given), 1 otherwise, 2 on bad arguments.
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/core/path/local_candidates.hpp"
#include "velm/core/path/path_attempt.hpp"
#include "velm/core/path/path_route.hpp"
#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/hex.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/tls_config.hpp"
#include "velm/proto/demux.hpp"
#include "velm/proto/ip_endpoint.hpp"
#include "velm/testing/nat_probe_responder.hpp"

namespace {

using velm::core::UdpEndpoint;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace proto = velm::proto;
namespace net = velm::net;
namespace core = velm::core;

// How long a device waits for the other one's files, for its connection and for its echo.
constexpr auto kPeerWait = 20s;
// How long the controller waits for an answer to its checks before it looks at the relay:
// the checks leave within 0.9 s, and answers come back within milliseconds here.
constexpr auto kCheckWindow = 1500ms;
// Longer than a relay binding can take (10 s and the last answer wait).
constexpr auto kRelayWait = 11s;
constexpr std::size_t kEchoBytes = 1 << 20;

int usage(std::string_view why) {
  std::cerr << "velm-path-demo: " << why
            << "\nusage: velm-path-demo --role controller|controlled --dir DIR --probe "
               "ADDRESS:PORT [--token TOKEN] [--offer lan|mapped|none] [--allocation HEX] "
               "[--expect KIND]\n";
  return 2;
}

// The bytes of hex digits as a string (the form the protobuf fields hold).
std::optional<std::string> unhex(std::string_view text) {
  const auto bytes = net::from_hex(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  (void)net::fill_random(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::optional<UdpEndpoint> endpoint_of(const proto::SocketAddress& wire) {
  const auto parsed = proto::endpoint_from_wire(wire);
  if (!parsed) return std::nullopt;
  if (const auto* v4 = std::get_if<proto::IpEndpoint::V4>(&parsed->ip)) {
    return UdpEndpoint(asio::ip::address_v4(*v4), parsed->port);
  }
  return UdpEndpoint(asio::ip::address_v6(std::get<proto::IpEndpoint::V6>(parsed->ip)),
                     parsed->port);
}

// What one device tells the other: its key, its candidates, and (from the controller) the
// session's ID and check key, which a rendezvous service would otherwise hand out.
struct DeviceInfo {
  net::PublicKey key{};
  std::string session_id;
  std::string check_key;
  std::vector<proto::Candidate> candidates;
};

// Lines "key HEX", "session HEX", "check HEX", "candidate HEX" (a serialized Candidate).
// Written to a temporary name and renamed, so the reader sees all of it or nothing.
bool write_info(const fs::path& path, const DeviceInfo& info) {
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial);
    out << "key " << net::to_hex(info.key) << "\n";
    if (!info.session_id.empty()) out << "session " << net::to_hex(info.session_id) << "\n";
    if (!info.check_key.empty()) out << "check " << net::to_hex(info.check_key) << "\n";
    for (const auto& candidate : info.candidates) {
      out << "candidate " << net::to_hex(candidate.SerializeAsString()) << "\n";
    }
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  return !ec;
}

std::optional<DeviceInfo> read_info(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DeviceInfo info;
  bool has_key = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, value;
    words >> name >> value;
    const auto bytes = unhex(value);
    if (!bytes) return std::nullopt;
    if (name == "key" && bytes->size() == 32) {
      std::memcpy(info.key.data(), bytes->data(), 32);
      has_key = true;
    } else if (name == "session") {
      info.session_id = *bytes;
    } else if (name == "check") {
      info.check_key = *bytes;
    } else if (name == "candidate") {
      if (!info.candidates.emplace_back().ParseFromString(*bytes)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!has_key) return std::nullopt;
  return info;
}

// Polls for `path` until it exists or `limit` passes.
asio::awaitable<bool> wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await net::sleep_for(5ms);
  }
  co_return true;
}

// The address from which `target` sees the shared socket: up to three NAT probes, 500 ms
// each, answered through the router.
asio::awaitable<std::optional<UdpEndpoint>> mapped_address(
    std::shared_ptr<core::DemuxSocket> socket, std::shared_ptr<core::DatagramRouter> router,
    UdpEndpoint target, std::string token) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::array<uint8_t, 4> id_bytes{};
    if (!net::fill_random(id_bytes)) co_return std::nullopt;
    uint32_t transaction_id = 0;
    std::memcpy(&transaction_id, id_bytes.data(), sizeof transaction_id);
    core::NatProbeWaiter waiter = router->register_nat_probe_waiter(transaction_id, target);
    proto::TransportPacket packet;
    packet.mutable_natprobe()->set_token(token);
    packet.mutable_natprobe()->set_transaction_id(transaction_id);
    std::array<uint8_t, proto::kTransportDatagramBufferSize> buffer{};
    const auto length = proto::encode_transport_datagram(packet, buffer);
    if (!length) co_return std::nullopt;
    const auto sent =
        co_await socket->send_datagram_to(std::span<const uint8_t>(buffer.data(), *length), target);
    if (!sent) continue;
    auto outcome = co_await net::select(waiter.receiver().receive(), net::sleep_for(500ms));
    if (auto* got = std::get_if<0>(&outcome); got != nullptr && *got) co_return **got;
  }
  co_return std::nullopt;
}

// Reads the shared socket until the QUIC endpoint takes over: reading is what hands control
// datagrams to the router, and nothing else arrives before the connection.
asio::awaitable<void> read_socket(std::shared_ptr<core::DemuxSocket> socket) {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (co_await socket->wait_readable()) co_return;
    for (;;) {
      const auto received = socket->try_receive(buffer);
      if (!received) co_return;
      if (!*received) break;
    }
  }
}

std::vector<uint8_t> echo_payload() {
  std::vector<uint8_t> bytes(kEchoBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  }
  return bytes;
}

asio::awaitable<std::optional<std::vector<uint8_t>>> read_to_end(net::RecvStream& stream) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return out;
    if (out.size() + *n > 2 * kEchoBytes) co_return std::nullopt;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<bool> write_all(net::SendStream& stream, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write_some(bytes);
    if (!n) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return stream.finish().has_value();
}

struct Args {
  bool controller = true;
  fs::path dir;
  UdpEndpoint probe;
  std::string token;
  std::string offer = "lan";
  std::optional<proto::RelayAllocation> allocation;
  std::optional<std::string> expect;
};

struct Device {
  Args args;
  std::string role;
  asio::any_io_executor executor;
  std::shared_ptr<core::DemuxSocket> socket;
  std::shared_ptr<core::DatagramRouter> router;
  std::optional<net::QuicEndpoint> endpoint;
  net::IdentityKey identity;
  // The socket's reader until the endpoint takes over; a socket has one reader at a time.
  std::optional<net::TaskHandle> reader;
};

asio::awaitable<void> stop_reader(Device& device) {
  if (!device.reader) co_return;
  device.reader->abort();
  (void)co_await device.reader->join();
  device.reader.reset();
}

// The path kind of a connection whose datagrams go to `peer`: the relay's when that is the
// relay's address, else the scope of the address.
proto::PathKind::Value kind_of(const UdpEndpoint& peer, const core::PathAttempt& attempt) {
  if (attempt.relay_address() == peer) return core::address_scope(std::nullopt);
  return core::address_scope(peer);
}

// The controller's choice: the first verified answer within the check window, else the relay
// once it is bound.
asio::awaitable<std::optional<core::PathRoute>> choose_route(core::PathAttempt& attempt) {
  auto first = co_await net::select(attempt.next_event(), net::sleep_for(kCheckWindow));
  if (auto* event = std::get_if<0>(&first); event != nullptr && *event) {
    co_return core::PathRoute(core::PathRoute::Direct{(*event)->from});
  }
  auto bound = co_await net::select(
      attempt.relay_outcome().wait_for([](const core::RelayOutcome& o) { return !o.is_pending(); }),
      net::sleep_for(kRelayWait));
  if (auto* outcome = std::get_if<0>(&bound); outcome != nullptr && *outcome) {
    if (auto relay = (*outcome)->bound_relay())
      co_return core::PathRoute(core::PathRoute::Relay{*relay});
    std::cerr << "velm-path-demo: relay " << (*outcome)->text() << "\n";
  }
  co_return std::nullopt;
}

bool report(const Device& device, proto::PathKind::Value kind, const std::string& route) {
  std::cout << device.role << ": kind " << proto::PathKind::Value_Name(kind) << " route " << route
            << std::endl;
  if (device.args.expect && *device.args.expect != proto::PathKind::Value_Name(kind)) {
    std::cerr << "velm-path-demo: " << device.role << " expected " << *device.args.expect << "\n";
    return false;
  }
  return true;
}

asio::awaitable<bool> run_controller(Device& device, const DeviceInfo& peer,
                                     core::PathAttemptParams params) {
  // The controlled device starts first, so that its first checks open its own NAT before ours
  // arrive: a check that reaches a NAT before that leaves a stale entry there that takes the
  // port its device would keep.
  if (!co_await wait_for_file(device.args.dir / "controlled.started", kPeerWait)) {
    std::cerr << "velm-path-demo: the controlled device did not start\n";
    co_return false;
  }
  co_await net::sleep_for(100ms);
  auto [stop, stop_rx] = net::make_watch<bool>(device.executor, false);
  core::PathAttempt attempt = core::start_path_attempt(
      core::PathServices{device.executor, device.socket, device.router}, params, stop_rx);
  auto route = co_await choose_route(attempt);
  stop.send(true);
  if (!route) {
    std::cerr << "velm-path-demo: no path to the peer\n";
    co_return false;
  }
  const UdpEndpoint placeholder = device.socket->next_peer_address();
  device.socket->map_peer_address(placeholder, route->address());
  const bool as_expected = report(device, kind_of(route->address(), attempt), route->text());

  auto tls = net::client_tls_config(net::PeerKeyPolicy::pinned(peer.key), &device.identity,
                                    {"velm-session/1"});
  if (!tls) {
    std::cerr << "velm-path-demo: " << tls.error().message() << "\n";
    co_return false;
  }
  auto quic = net::quic_client_config(*tls, net::kSessionKeepAlive, net::kSessionIdleTimeout);
  if (!quic) {
    std::cerr << "velm-path-demo: " << quic.error().message() << "\n";
    co_return false;
  }
  auto connecting = device.endpoint->connect(*quic, placeholder, net::kPeerName);
  if (!connecting) {
    std::cerr << "velm-path-demo: connect: " << connecting.error().message() << "\n";
    co_return false;
  }
  auto connection = co_await connecting->established();
  if (!connection) {
    std::cerr << "velm-path-demo: connection: " << connection.error().message() << "\n";
    co_return false;
  }
  if (connection->peer_identity_key() != peer.key) {
    std::cerr << "velm-path-demo: the peer's key is not the pinned one\n";
    co_return false;
  }
  auto stream = co_await connection->open_bi();
  if (!stream) co_return false;
  const std::vector<uint8_t> payload = echo_payload();
  if (!co_await write_all(*stream->send, payload)) co_return false;
  auto echoed = co_await net::select(read_to_end(*stream->recv), net::sleep_for(kPeerWait));
  auto* back = std::get_if<0>(&echoed);
  const bool whole = back != nullptr && *back && **back == payload;
  std::cout << device.role << ": echoed " << (whole ? (*back)->size() : 0) << " bytes" << std::endl;
  connection->close(0, "done");
  (void)co_await net::select(device.endpoint->wait_endpoint_idle(), net::sleep_for(1s));
  co_return whole&& as_expected;
}

asio::awaitable<bool> run_controlled(Device& device, const DeviceInfo& peer,
                                     core::PathAttemptParams params) {
  auto [stop, stop_rx] = net::make_watch<bool>(device.executor, false);
  core::PathAttempt attempt = core::start_path_attempt(
      core::PathServices{device.executor, device.socket, device.router}, params, stop_rx);
  if (!std::ofstream(device.args.dir / "controlled.started")) co_return false;

  auto incoming = co_await net::select(device.endpoint->accept(), net::sleep_for(kPeerWait));
  auto* accepted = std::get_if<0>(&incoming);
  if (accepted == nullptr || !*accepted) {
    std::cerr << "velm-path-demo: no connection came\n";
    co_return false;
  }
  auto connection = co_await (*accepted)->established();
  if (!connection) {
    std::cerr << "velm-path-demo: connection: " << connection.error().message() << "\n";
    co_return false;
  }
  stop.send(true);
  const UdpEndpoint from = connection->remote_address();
  const bool as_expected =
      report(device, kind_of(from, attempt), velm::testing::endpoint_text(from));
  if (connection->peer_identity_key() != peer.key) {
    std::cerr << "velm-path-demo: the peer's key is not the pinned one\n";
    co_return false;
  }
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return false;
  auto received = co_await net::select(read_to_end(*stream->recv), net::sleep_for(kPeerWait));
  auto* got = std::get_if<0>(&received);
  if (got == nullptr || !*got) co_return false;
  if (!co_await write_all(*stream->send, **got)) co_return false;
  std::cout << device.role << ": echoed " << (*got)->size() << " bytes" << std::endl;
  (void)co_await net::select(connection->closed(), net::sleep_for(kPeerWait));
  co_return as_expected && (*got)->size() == kEchoBytes;
}

asio::awaitable<bool> run_device(Device& device) {
  const uint16_t port = device.socket->demux_local_addr().value().port();
  device.reader = net::spawn_task(device.executor, read_socket(device.socket));
  const auto mapped =
      co_await mapped_address(device.socket, device.router, device.args.probe, device.args.token);
  if (!mapped) {
    std::cerr << "velm-path-demo: no answer from the probe responder\n";
    co_return false;
  }
  DeviceInfo own;
  own.key = device.identity.public_key();
  if (device.args.offer == "lan") own.candidates = core::gather_local_candidates(port);
  if (device.args.offer != "none") {
    proto::Candidate& reflexive = own.candidates.emplace_back();
    reflexive.set_kind(proto::CandidateKind::ServerReflexive);
    *reflexive.mutable_address() = net::ip_to_bytes(*mapped);
    reflexive.set_priority(1);
  }
  if (device.args.controller) {
    own.session_id = random_bytes(16);
    own.check_key = random_bytes(32);
  }
  std::string listed;
  for (const auto& candidate : own.candidates) {
    if (auto address = endpoint_of(candidate.address())) {
      listed += " " + velm::testing::endpoint_text(*address);
    }
  }
  std::cout << device.role << ": mapped " << velm::testing::endpoint_text(*mapped) << ", candidates"
            << (listed.empty() ? " none" : listed) << std::endl;

  const std::string peer_role = device.args.controller ? "controlled" : "controller";
  if (!write_info(device.args.dir / (device.role + ".info"), own)) co_return false;
  if (!co_await wait_for_file(device.args.dir / (peer_role + ".info"), kPeerWait)) {
    std::cerr << "velm-path-demo: the " << peer_role << " did not show up\n";
    co_return false;
  }
  const auto peer = read_info(device.args.dir / (peer_role + ".info"));
  if (!peer) {
    std::cerr << "velm-path-demo: the " << peer_role << "'s file is unreadable\n";
    co_return false;
  }
  const DeviceInfo& controller = device.args.controller ? own : *peer;
  if (controller.session_id.empty() || controller.check_key.empty()) co_return false;

  core::PathAttemptParams params;
  params.relay = device.args.allocation;
  params.session_id = bytes_of(controller.session_id);
  params.check_key = bytes_of(controller.check_key);
  params.peer_candidates = peer->candidates;
  params.role = device.args.controller ? proto::PeerRole::Controller : proto::PeerRole::Controlled;

  co_await stop_reader(device);
  // The controlled device accepts only the controller's key; the controller pins the
  // controlled device's key in its client configuration.
  std::optional<net::QuicServerConfig> server;
  if (!device.args.controller) {
    auto tls = net::server_tls_config(
        device.identity, {"velm-session/1"},
        net::ClientCertMode::required(net::PeerKeyPolicy::pinned(peer->key)));
    if (!tls) co_return false;
    auto quic = net::quic_server_config(*tls, net::kSessionKeepAlive, net::kSessionIdleTimeout);
    if (!quic) co_return false;
    server = std::move(*quic);
  }
  auto endpoint = net::QuicEndpoint::open(device.executor, device.socket,
                                          net::base_transport_config(), std::move(server));
  if (!endpoint) co_return false;
  device.endpoint = std::move(*endpoint);
  if (device.args.controller) co_return co_await run_controller(device, *peer, std::move(params));
  co_return co_await run_controlled(device, *peer, std::move(params));
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::optional<UdpEndpoint> probe;
  std::optional<std::string> role;
  const std::vector<std::string_view> argv_list(argv + 1, argv + argc);
  for (std::size_t i = 0; i < argv_list.size(); i += 2) {
    const std::string_view name = argv_list[i];
    if (i + 1 == argv_list.size()) return usage(std::string(name) + " needs a value");
    const std::string value(argv_list[i + 1]);
    if (name == "--role") {
      if (value != "controller" && value != "controlled") return usage("unknown role " + value);
      role = value;
    } else if (name == "--dir") {
      args.dir = value;
    } else if (name == "--probe") {
      probe = velm::testing::parse_udp_endpoint(value);
      if (!probe) return usage("not an address:port: " + value);
    } else if (name == "--token") {
      args.token = value;
    } else if (name == "--offer") {
      if (value != "lan" && value != "mapped" && value != "none")
        return usage("unknown offer " + value);
      args.offer = value;
    } else if (name == "--allocation") {
      const auto bytes = unhex(value);
      proto::RelayAllocation allocation;
      if (!bytes || !allocation.ParseFromString(*bytes)) return usage("not an allocation in hex");
      args.allocation = std::move(allocation);
    } else if (name == "--expect") {
      args.expect = value;
    } else {
      return usage("unknown option " + std::string(name));
    }
  }
  if (!role || args.dir.empty() || !probe) return usage("--role, --dir and --probe are required");
  args.controller = *role == "controller";
  args.probe = *probe;

  asio::thread_pool pool(2);
  auto bound =
      core::bind_demux_socket(pool.get_executor(), UdpEndpoint(asio::ip::address_v4::any(), 0));
  if (!bound) {
    std::cerr << "velm-path-demo: bind: " << bound.error().message() << "\n";
    return 1;
  }
  auto identity = net::generate_identity();
  if (!identity) return 1;
  Device device{
      args,
      *role,
      pool.get_executor(),
      bound->socket,
      core::spawn_router(pool.get_executor(), bound->socket, std::move(bound->router_queue)),
      std::nullopt,
      std::move(*identity),
      std::nullopt};
  bool ok = false;
  try {
    ok = asio::co_spawn(pool, run_device(device), asio::use_future).get();
  } catch (const std::exception& e) {
    std::cerr << "velm-path-demo: " << e.what() << "\n";
  }
  // Whatever still touches the socket must be done before it closes.
  asio::co_spawn(pool, stop_reader(device), asio::use_future).get();
  if (device.endpoint) asio::co_spawn(pool, device.endpoint->stop(), asio::use_future).get();
  device.endpoint.reset();
  device.socket->close();
  pool.join();
  return ok ? 0 : 1;
}
