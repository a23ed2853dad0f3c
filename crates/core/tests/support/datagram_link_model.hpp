// A seeded model of a lossy datagram link: loss, reordering within a window, duplication and
// a settable datagram size. DatagramLinkModel is its synchronous core (feed datagrams, take
// the ones that come out) for pure tests; DatagramLinkConnection puts it in front of any
// SessionConnection's datagram sends. Failures print `seed_text()` so a run can be repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "velm/core/session/session_connection.hpp"

namespace velm::core::testing {

struct DatagramLinkOptions {
  uint64_t seed = 1;
  double loss = 0.0;         // chance that a datagram is dropped
  double duplication = 0.0;  // chance that a datagram that got through arrives twice
  // Each copy is held back behind up to this many later datagrams (0: order kept), so no
  // datagram overtakes or is overtaken by more than the window.
  size_t reorder_window = 0;
  // The largest datagram the link takes; none models a peer without datagrams.
  std::optional<size_t> datagram_size = 1200;
};

// Counts of what the model did.
struct DatagramLinkCounts {
  uint64_t sent = 0;     // datagrams offered and accepted (not too large)
  uint64_t refused = 0;  // too large, or no datagrams
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t delivered = 0;       // copies handed out, duplicates included
  uint64_t forward_failed = 0;  // DatagramLinkConnection: copies the inner connection refused
};

// Not thread-safe; DatagramLinkConnection guards it.
class DatagramLinkModel {
 public:
  explicit DatagramLinkModel(DatagramLinkOptions options);

  // Offers one datagram. TooLarge above the datagram size, UnsupportedByPeer without one;
  // otherwise it is accepted (and possibly dropped, duplicated or held back).
  velm::expected<void, net::SendDatagramError> send(std::span<const uint8_t> datagram);
  // The datagrams that came out of the link since the last call, in arrival order.
  std::vector<std::vector<uint8_t>> take_delivered();
  // Lets every held-back datagram out (in its reordered order) and returns all delivered.
  std::vector<std::vector<uint8_t>> flush();

  void set_datagram_size(std::optional<size_t> size) { options_.datagram_size = size; }
  std::optional<size_t> datagram_size() const { return options_.datagram_size; }
  void set_loss(double loss) { options_.loss = loss; }
  const DatagramLinkOptions& options() const { return options_; }
  const DatagramLinkCounts& counts() const { return counts_; }
  size_t held_back() const { return held_.size(); }

  // "datagram link model seed=N loss=... duplication=... reorder_window=... size=...", for
  // SCOPED_TRACE.
  std::string seed_text() const;

 private:
  struct Held {
    uint64_t release_at;  // the send count after which it comes out
    uint64_t order;       // ties keep their offering order
    std::vector<uint8_t> bytes;
    bool operator>(const Held& other) const {
      return release_at != other.release_at ? release_at > other.release_at : order > other.order;
    }
  };

  void hold(std::vector<uint8_t> bytes);
  void release_due();

  DatagramLinkOptions options_;
  std::mt19937_64 random_;
  DatagramLinkCounts counts_;
  uint64_t offered_ = 0;  // accepted datagrams so far: the model's clock
  uint64_t order_ = 0;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::vector<std::vector<uint8_t>> delivered_;
};

// A SessionConnection whose datagram sends pass through a DatagramLinkModel before reaching
// `inner`'s send; max_datagram_size reports the model's size; everything else is `inner`'s.
// Held-back datagrams go out with later sends or flush(). The inner connection must take
// datagrams of the model's size (MemorySessionConnection takes up to 1,200 bytes); copies it
// refuses are counted in `forward_failed`. Safe from any thread.
class DatagramLinkConnection final : public SessionConnection {
 public:
  DatagramLinkConnection(SharedSessionConnection inner, DatagramLinkOptions options);

  asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> accept_stream() override;
  asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> open_stream() override;
  asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>> export_tls_binding(
      std::string_view label) override;
  net::UdpEndpoint remote_address() const override;
  std::optional<net::PublicKey> peer_identity_key() const override;
  void close(uint64_t code, std::string_view reason) override;
  asio::awaitable<net::ConnectionError> closed() override;
  std::optional<net::ConnectionError> close_reason() const override;
  net::ConnectionStats stats() const override;
  std::chrono::microseconds rtt() const override;
  velm::expected<void, net::SendDatagramError> send_datagram(
      std::span<const uint8_t> bytes) override;
  asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>> read_datagram()
      override;
  std::optional<size_t> max_datagram_size() const override;
  const net::QuicConnection* quic() const override;

  void set_datagram_size(std::optional<size_t> size);
  void set_loss(double loss);
  // Sends every held-back datagram on to `inner`.
  void flush();
  DatagramLinkCounts counts() const;
  std::string seed_text() const;
  const SharedSessionConnection& inner() const { return inner_; }

 private:
  void forward(std::vector<std::vector<uint8_t>> datagrams);

  uint64_t forward_failed_ = 0;  // guarded by mutex_

  SharedSessionConnection inner_;
  mutable std::mutex mutex_;
  DatagramLinkModel model_;  // guarded by mutex_
};

}  // namespace velm::core::testing
