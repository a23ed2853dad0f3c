#include "support/memory_session_connection.hpp"

#include <array>
#include <string>
#include <utility>

#include "support/memory_stream.hpp"
#include "velm/net/crypto/crypto.hpp"

namespace velm::core::testing {

using net::testing::MemoryPipe;

struct MemoryLink {
  MemoryLink(const asio::any_io_executor& ex, std::array<MemoryEndOptions, 2> options,
             std::array<net::UnboundedSender<SessionStream>, 2> streams,
             std::array<net::UnboundedSender<std::vector<uint8_t>>, 2> datagrams)
      : executor(ex),
        ends(std::move(options)),
        streams_to(std::move(streams)),
        datagrams_to(std::move(datagrams)),
        closed_flag(net::make_watch(ex, false)) {
    if (!net::fill_random(exporter_secret)) std::abort();
  }

  std::optional<net::ConnectionError> reason_of(int side) const {
    std::lock_guard lock(mutex);
    return reason[side];
  }

  // Both ends learn of the close; every stream of the connection fails from now on.
  void close(int side, uint64_t code, std::string_view text) {
    std::vector<MemoryPipe> to_fail;
    {
      std::lock_guard lock(mutex);
      if (reason[0]) return;
      reason[side] = net::ConnectionError(net::ConnectionError::Kind::LocallyClosed);
      reason[1 - side] = net::ConnectionError(net::ConnectionError::Kind::ApplicationClosed, code,
                                              std::string(text));
      to_fail.swap(pipes);
    }
    for (MemoryPipe& pipe : to_fail) pipe.fail(net::StreamError::connection_lost("closed"));
    for (auto& sender : streams_to) sender.close();
    for (auto& sender : datagrams_to) sender.close();
    closed_flag.first.send(true);
  }

  // Two pipes for a stream `side` opens (what it sends, what it receives), registered so that
  // a close fails them; none once closed.
  std::optional<std::pair<MemoryPipe, MemoryPipe>> new_pipes(int side) {
    MemoryPipe out(executor);
    MemoryPipe in(executor);
    out.set_capacity(ends[1 - side].receive_window);
    in.set_capacity(ends[side].receive_window);
    std::lock_guard lock(mutex);
    if (reason[0]) return std::nullopt;
    pipes.push_back(out);
    pipes.push_back(in);
    return std::make_pair(std::move(out), std::move(in));
  }

  const asio::any_io_executor executor;
  const std::array<MemoryEndOptions, 2> ends;
  net::Key32 exporter_secret{};
  std::array<net::UnboundedSender<SessionStream>, 2> streams_to;  // by the receiving side
  std::array<net::UnboundedSender<std::vector<uint8_t>>, 2> datagrams_to;
  std::pair<net::WatchSender<bool>, net::WatchReceiver<bool>> closed_flag;

  mutable std::mutex mutex;
  std::array<std::optional<net::ConnectionError>, 2> reason;  // guarded by mutex; both or none
  bool exporter_fails = false;                                // guarded by mutex
  std::vector<MemoryPipe> pipes;                              // guarded by mutex
};

namespace {

// The opener's send half: the peer learns of the stream with its first byte or its end, as
// with QUIC, where an unused stream never reaches the peer.
class AnnouncingWriter final : public net::ByteWriter {
 public:
  AnnouncingWriter(std::unique_ptr<net::ByteWriter> inner, std::shared_ptr<MemoryLink> link,
                   int peer, SessionStream peer_halves)
      : inner_(std::move(inner)),
        link_(std::move(link)),
        peer_(peer),
        peer_halves_(std::move(peer_halves)) {}

  asio::awaitable<velm::expected<size_t, net::StreamError>> write_some(
      std::span<const uint8_t> bytes) override {
    auto written = co_await inner_->write_some(bytes);
    if (written && *written > 0) announce();
    co_return written;
  }

  velm::expected<void, net::StreamError> finish() override {
    auto finished = inner_->finish();
    if (finished) announce();
    return finished;
  }

 private:
  void announce() {
    if (!peer_halves_) return;
    link_->streams_to[peer_].send(std::move(*peer_halves_));
    peer_halves_.reset();
  }

  std::unique_ptr<net::ByteWriter> inner_;
  std::shared_ptr<MemoryLink> link_;
  int peer_;
  std::optional<SessionStream> peer_halves_;
};

}  // namespace

MemorySessionConnection::MemorySessionConnection(
    std::shared_ptr<MemoryLink> link, int side, net::UnboundedReceiver<SessionStream> incoming,
    net::UnboundedReceiver<std::vector<uint8_t>> datagrams)
    : link_(std::move(link)),
      side_(side),
      incoming_(std::move(incoming)),
      datagrams_(std::move(datagrams)) {}

MemorySessionConnection::~MemorySessionConnection() { link_->close(side_, 0, ""); }

asio::awaitable<velm::expected<SessionStream, net::ConnectionError>>
MemorySessionConnection::accept_stream() {
  if (auto reason = link_->reason_of(side_)) co_return velm::unexpected(std::move(*reason));
  auto stream = co_await incoming_.receive();
  if (auto reason = link_->reason_of(side_)) co_return velm::unexpected(std::move(*reason));
  if (!stream) {
    co_return velm::unexpected(net::ConnectionError(net::ConnectionError::Kind::LocallyClosed));
  }
  co_return std::move(*stream);
}

asio::awaitable<velm::expected<SessionStream, net::ConnectionError>>
MemorySessionConnection::open_stream() {
  auto pipes = link_->new_pipes(side_);
  if (!pipes) co_return velm::unexpected(*link_->reason_of(side_));
  auto& [out, in] = *pipes;
  const int peer = 1 - side_;
  SessionStream peer_halves{out.reader(), in.writer()};
  co_return SessionStream{in.reader(), std::make_unique<AnnouncingWriter>(out.writer(), link_, peer,
                                                                          std::move(peer_halves))};
}

asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>>
MemorySessionConnection::export_tls_binding(std::string_view label) {
  {
    std::lock_guard lock(link_->mutex);
    if (link_->exporter_fails) {
      co_return velm::unexpected(net::QuicSetupError(net::QuicSetupError::Exporter{}));
    }
  }
  const net::ByteView label_bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
  co_return net::hmac_sha256_parts(link_->exporter_secret, {label_bytes});
}

net::UdpEndpoint MemorySessionConnection::remote_address() const {
  return link_->ends[1 - side_].address;
}

std::optional<net::PublicKey> MemorySessionConnection::peer_identity_key() const {
  return link_->ends[1 - side_].identity_key;
}

void MemorySessionConnection::close(uint64_t code, std::string_view reason) {
  link_->close(side_, code, reason);
}

asio::awaitable<net::ConnectionError> MemorySessionConnection::closed() {
  net::WatchReceiver<bool> watch = link_->closed_flag.second;
  co_await watch.wait_for([](bool closed) { return closed; });
  co_return *link_->reason_of(side_);
}

std::optional<net::ConnectionError> MemorySessionConnection::close_reason() const {
  return link_->reason_of(side_);
}

velm::expected<void, net::SendDatagramError> MemorySessionConnection::send_datagram(
    std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxDatagram) return velm::unexpected(net::SendDatagramError::TooLarge);
  if (!link_->datagrams_to[1 - side_].send(std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
    return velm::unexpected(net::SendDatagramError::ConnectionLost);
  }
  return {};
}

asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>>
MemorySessionConnection::read_datagram() {
  auto datagram = co_await datagrams_.receive();
  if (!datagram) co_return velm::unexpected(*link_->reason_of(side_));
  co_return std::move(*datagram);
}

void MemorySessionConnection::fail_exporter() {
  std::lock_guard lock(link_->mutex);
  link_->exporter_fails = true;
}

size_t MemorySessionConnection::streams_waiting() const { return incoming_.size(); }

MemoryConnectionPair make_memory_connection_pair(const asio::any_io_executor& executor,
                                                 MemoryEndOptions first, MemoryEndOptions second) {
  auto [streams_to_first, first_streams] = net::make_unbounded_channel<SessionStream>(executor);
  auto [streams_to_second, second_streams] = net::make_unbounded_channel<SessionStream>(executor);
  auto [datagrams_to_first, first_datagrams] =
      net::make_unbounded_channel<std::vector<uint8_t>>(executor);
  auto [datagrams_to_second, second_datagrams] =
      net::make_unbounded_channel<std::vector<uint8_t>>(executor);
  auto link = std::make_shared<MemoryLink>(
      executor, std::array<MemoryEndOptions, 2>{std::move(first), std::move(second)},
      std::array<net::UnboundedSender<SessionStream>, 2>{std::move(streams_to_first),
                                                         std::move(streams_to_second)},
      std::array<net::UnboundedSender<std::vector<uint8_t>>, 2>{std::move(datagrams_to_first),
                                                                std::move(datagrams_to_second)});
  return MemoryConnectionPair{std::make_shared<MemorySessionConnection>(
                                  link, 0, std::move(first_streams), std::move(first_datagrams)),
                              std::make_shared<MemorySessionConnection>(
                                  link, 1, std::move(second_streams), std::move(second_datagrams))};
}

}  // namespace velm::core::testing
